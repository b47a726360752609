#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tessery::update {

/// How long the update client waits: a server that stops sending is given up, never waited for.
struct HttpLimits {
  std::chrono::seconds connect_timeout{15};
  /// Less than one byte a second for this long ends the transfer.
  std::chrono::seconds stall_timeout{30};
};

struct HttpFailure {
  enum class Kind : std::uint8_t {
    refused,    // the URL is not one the client may fetch (scheme, plain http off loopback)
    transport,  // no answer: no server, a refused or stalled connection
    broken,     // the body broke off or stalled after the answer began
    status,     // an answer that is not 2xx
    too_large,  // the body went past the caller's limit
    sink,       // the caller's sink refused a chunk
    stopped,    // the client was told to stop
  };
  Kind kind;
  std::string text;
  std::uint64_t received = 0;  // body bytes that had arrived
};

/// http and https only; https anywhere but to a loopback address (localhost, 127.0.0.0/8, ::1).
std::expected<void, std::string> check_update_url(std::string_view url);

/// A blocking HTTP GET over libcurl (http and https only, redirects to https only). Each call is
/// one transfer; `stop` ends a running one at its next progress report.
class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits = {}) : limits_(limits) {}

  /// The whole body, at most `max_bytes` of it.
  std::expected<std::string, HttpFailure> get_text(const std::string& url,
                                                   std::uint64_t max_bytes) const;
  /// Hands the body to `sink` chunk by chunk; false from the sink ends the transfer. The body may
  /// not grow past `max_bytes`. Returns the number of bytes received.
  using Sink = std::function<bool(std::span<const char>)>;
  std::expected<std::uint64_t, HttpFailure> download(const std::string& url,
                                                     std::uint64_t max_bytes,
                                                     const Sink& sink) const;

  void stop() { stopped_.store(true); }

 private:
  HttpLimits limits_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tessery::update
