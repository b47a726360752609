#include "msd/download.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace tessery::msd {
namespace {

TEST(DownloadNames, UserInfoNeverShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@host:8080/a/b.iso?x=1", "http://host:8080/a/b.iso?x=1"},
      {"https://secret@host/", "https://host/"},
      {"http://host/path@not-user/x.iso", "http://host/path@not-user/x.iso"},
      {"http://a@b@host/x", "http://host/x"},
      {"http://host", "http://host"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(DownloadNames, DisplayName) {
  // The name the file gets, not the URL's query or fragment.
  EXPECT_EQ(download_display_name("http://host/dir/a.iso?v=2", std::nullopt), "a.iso");
  EXPECT_EQ(download_display_name("http://host/dir/a.iso#top", std::nullopt), "a.iso");
  EXPECT_EQ(download_display_name("http://host/a.iso?next=/b/c.iso&s=%2F", std::nullopt), "a.iso");
  EXPECT_EQ(download_display_name("http://host?x=/y", std::nullopt), "host");
  EXPECT_EQ(download_display_name("http://host/my%20disk%E2%80%94v2.iso", std::nullopt),
            "my disk\u2014v2.iso");
  EXPECT_EQ(download_display_name("http://host/bad%FF.iso", std::nullopt), "bad%FF.iso");
  EXPECT_EQ(download_display_name("http://host", std::nullopt), "host");
  EXPECT_EQ(download_display_name("http://u:pw@host", std::nullopt), "host");
  EXPECT_EQ(download_display_name("http://host/dir/", std::nullopt), "");
  EXPECT_EQ(download_display_name("http://host/x", std::string{"given.iso"}), "given.iso");
}

TEST(DownloadNames, ContentLength) {
  EXPECT_EQ(parse_content_length("34359738368"), 34359738368ull);
  EXPECT_EQ(parse_content_length("+12"), 12u);
  for (const char* bad : {"", "+", "-1", "1 2", "0x10", "99999999999999999999"})
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
}

TEST(Download, RefusedBeforeAnyRequest) {
  test::TempDir dir;
  DownloadHooks hooks;
  const std::pair<const char*, const char*> cases[] = {
      {"not a url", "Bad request: Invalid URL: "},
      {"file:///etc/passwd", "Bad request: Invalid URL: only http and https are supported"},
      {"ftp://host/x.iso", "Bad request: Invalid URL: only http and https are supported"},
  };
  for (auto [url, text] : cases) {
    auto got = download_image(dir.path(), url, std::nullopt, hooks);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(got.error().message().starts_with(text)) << got.error().message();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A loopback origin that answers every request's headers and then sends no body byte, keeping
// the connection open until the test ends.
class SilentOrigin {
 public:
  SilentOrigin() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentOrigin() {
    stop_ = true;
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string{path};
  }

 private:
  void serve() {
    std::vector<std::string> pending;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        clients_.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        pending.emplace_back();
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[4096];
        auto n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        auto& text = pending[i - 1];
        text.append(buf, static_cast<std::size_t>(n));
        for (auto end = text.find("\r\n\r\n"); end != std::string::npos;
             end = text.find("\r\n\r\n")) {
          text.erase(0, end + 4);
          std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
          (void)!::write(fds[i].fd, answer.data(), answer.size());
        }
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Download, AServerThatStopsSendingIsAbandoned) {
  test::TempDir dir;
  SilentOrigin origin;
  DownloadHooks hooks;
  hooks.stall_timeout = std::chrono::seconds(1);
  auto got = download_image(dir.path(), origin.url("/stuck.iso"), std::nullopt, hooks);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Internal error: Download failed: "))
      << got.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the temporary file is removed";
}

}  // namespace
}  // namespace tessery::msd
