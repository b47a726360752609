#include "msd/download.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(download_display_name("http://host/dir/a.iso?v=2", std::nullopt), "a.iso?v=2");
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

}  // namespace
}  // namespace tessery::msd
