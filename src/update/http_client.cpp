#include "update/http_client.hpp"

#include "utils/curl_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tessery::update {
namespace {

std::string lower(std::string_view s) {
  std::string out{s};
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_loopback_host(std::string host) {
  host = lower(host);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// What one transfer carries between libcurl's callbacks and the caller.
struct Transfer {
  CURL* curl = nullptr;
  const HttpClient::Sink* sink = nullptr;
  const std::atomic<bool>* stopped = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  long bad_status = 0;  // set when the answer is not 2xx: its body is not handed on
  bool too_large = false;
  bool sink_refused = false;
};

bool success_status(long code) { return code >= 200 && code < 300; }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  long code = 0;
  utils::curl().easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (!success_status(code)) {
    t.bad_status = code;
    return CURL_WRITEFUNC_ERROR;
  }
  if (n > t.max_bytes - std::min(t.received, t.max_bytes)) {
    t.received += n;
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += n;
  if (!(*t.sink)(std::span<const char>{data, n})) {
    t.sink_refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.stopped->load() ? 1 : 0;
}

// libcurl's own sockets would be inherited by the companion programs started meanwhile.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string status_text(long code, const std::string& url) {
  return fmt::format("HTTP status {} for url ({})", code, url);
}

}  // namespace

std::expected<void, std::string> check_update_url(std::string_view url) {
  if (auto loaded = utils::load_curl(); !loaded) return std::unexpected(loaded.error());
  std::unique_ptr<CURLU, utils::CurlDeleter> parsed{utils::curl().url()};
  std::string text{url};
  if (!parsed || utils::curl().url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::unexpected(fmt::format("invalid URL {}", text));
  char* scheme = nullptr;
  char* host = nullptr;
  utils::curl().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  utils::curl().url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  std::string scheme_text = scheme ? lower(scheme) : "";
  std::string host_text = host ? host : "";
  utils::curl().free(scheme);
  utils::curl().free(host);
  if (scheme_text == "https") return {};
  if (scheme_text == "http" && is_loopback_host(host_text)) return {};
  if (scheme_text == "http")
    return std::unexpected(
        std::string{"plain http is refused for an update server off this machine: use https"});
  return std::unexpected(fmt::format("unsupported URL scheme {}", scheme_text));
}

std::expected<std::string, HttpFailure> HttpClient::get_text(const std::string& url,
                                                             std::uint64_t max_bytes) const {
  std::string body;
  Sink sink = [&body](std::span<const char> chunk) {
    body.append(chunk.data(), chunk.size());
    return true;
  };
  auto got = download(url, max_bytes, sink);
  if (!got) return std::unexpected(got.error());
  return body;
}

std::expected<std::uint64_t, HttpFailure> HttpClient::download(const std::string& url,
                                                               std::uint64_t max_bytes,
                                                               const Sink& sink) const {
  using Kind = HttpFailure::Kind;
  if (auto allowed = check_update_url(url); !allowed)
    return std::unexpected(HttpFailure{Kind::refused, allowed.error()});
  std::unique_ptr<CURL, utils::CurlDeleter> curl{utils::curl().easy_init()};
  if (!curl) return std::unexpected(HttpFailure{Kind::transport, "failed to create a transfer"});
  Transfer t;
  t.curl = curl.get();
  t.sink = &sink;
  t.stopped = &stopped_;
  t.max_bytes = max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  utils::curl().easy_setopt(c, CURLOPT_URL, url.c_str());
  utils::curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  utils::curl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  utils::curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  utils::curl().easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  utils::curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  utils::curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                            static_cast<long>(limits_.connect_timeout.count()));
  utils::curl().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  utils::curl().easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                            static_cast<long>(limits_.stall_timeout.count()));
  utils::curl().easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  utils::curl().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  utils::curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  utils::curl().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  utils::curl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  utils::curl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  utils::curl().easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = utils::curl().easy_perform(c);
  long code = 0;
  utils::curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (t.bad_status || (rc == CURLE_OK && !success_status(code)))
    return std::unexpected(
        HttpFailure{Kind::status, status_text(t.bad_status ? t.bad_status : code, url)});
  if (t.too_large)
    return std::unexpected(HttpFailure{
        Kind::too_large, fmt::format("the body is larger than {} bytes", max_bytes), t.received});
  if (t.sink_refused)
    return std::unexpected(HttpFailure{Kind::sink, "the body was not stored", t.received});
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(HttpFailure{Kind::stopped, "the transfer was stopped", t.received});
  if (rc != CURLE_OK) {
    std::string text = utils::curl().easy_strerror(rc);
    if (error[0]) text = fmt::format("{} ({})", text, error);
    // With an answer under way the body broke off; without one the request found no server.
    return std::unexpected(
        HttpFailure{code ? Kind::broken : Kind::transport, std::move(text), t.received});
  }
  return t.received;
}

}  // namespace tessery::update
