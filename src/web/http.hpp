#pragma once

#include "auth/session_store.hpp"
#include "error.hpp"
#include "utils/asio.hpp"
#include "web/websocket.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessery::web {

enum class Method : std::uint8_t { get, head, post, put, patch, delete_, options, other };

Method parse_method(std::string_view name);
std::string_view method_name(Method method);

/// The request body as the connection delivers it, piece by piece. The router reads it whole
/// (with the size limit) before a buffered route's handler runs; a streamed route (the uploads)
/// reads it itself, of any length. Valid only while the request is handled.
class BodyStream {
 public:
  struct Source {
    virtual ~Source() = default;
    /// Up to `into.size()` bytes; 0 once the body is complete.
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) = 0;
  };

  BodyStream() = default;
  explicit BodyStream(Source* source) : source_(source) {}
  explicit operator bool() const { return source_ != nullptr; }
  asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) {
    return source_->read_some(into);
  }

 private:
  Source* source_ = nullptr;
};

/// One HTTP request as a handler sees it. Header names are lower case.
struct Request {
  Method method = Method::get;
  std::string method_text;
  /// The request target as it arrived ("/api/health?x=1").
  std::string target;
  /// The routed path, without the query; under "/api" without that prefix.
  std::string path;
  std::string query;
  unsigned version = 11;  // 10 or 11
  /// The client's IP address as the connection shows it; empty when it cannot be told.
  std::string remote_address;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Path parameters of the route pattern, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  /// The body, read before the handler runs (at most 2 MiB) unless the route streams it.
  std::string body;
  /// Set by the server; a streamed route reads the body from it.
  BodyStream body_stream;
  /// Attached by the authentication middleware on protected API paths.
  std::optional<auth::Session> session;
  /// Set by the server for the time the handler runs: completes when the client has gone. A
  /// handler that waits long for something else awaits it beside that wait; meanwhile the
  /// connection does not count against the connection cap. Empty when the server cannot tell.
  std::function<asio::awaitable<void>()> client_gone;

  std::optional<std::string_view> header(std::string_view lower_name) const;
  std::vector<std::string_view> header_values(std::string_view lower_name) const;
  std::optional<std::string_view> param(std::string_view name) const;
  /// The first query parameter of that name, percent-decoded ("+" read as a blank).
  std::optional<std::string> query_param(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
  bool has_json_content_type() const;
  bool is_websocket_upgrade() const;
};

/// Serves an accepted WebSocket on the connection's own task until it ends.
using UpgradeHandler = std::move_only_function<asio::awaitable<void>(WebSocket)>;

/// A response body made piece by piece, for answers that do not end on their own (the MJPEG
/// stream). The server writes each piece as it comes (chunked on HTTP/1.1; on HTTP/1.0 until
/// the connection closes) and destroys the body when it ends, when the client goes away or when
/// the server stops.
class StreamingBody {
 public:
  /// Shared, so that one producer can hand the same bytes to many connections.
  using Piece = std::shared_ptr<const std::string>;
  virtual ~StreamingBody() = default;
  /// The next piece; nothing once the body is complete. Awaited on the connection's task, which
  /// the server cancels when it stops.
  virtual asio::awaitable<std::optional<Piece>> next() = 0;
  /// The loop the body wants to be written from, given the connection's own: bodies that many
  /// connections wait on together share one, so that each piece wakes one loop, not every loop.
  /// Nothing keeps the connection where it is.
  virtual std::optional<asio::any_io_executor> home(const asio::any_io_executor&) {
    return std::nullopt;
  }
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Set by a WebSocket route: the server accepts the upgrade and hands it the socket.
  UpgradeHandler upgrade;
  /// The largest message the upgraded socket reads.
  std::size_t websocket_message_max = 1024 * 1024;
  /// Set by a streaming route: written in place of `body`.
  std::unique_ptr<StreamingBody> stream;

  static Response json(std::string body, unsigned status = 200);
  static Response text(unsigned status, std::string body);
  static Response websocket(UpgradeHandler handler);
  static Response streaming(unsigned status, std::unique_ptr<StreamingBody> body);

  Response& set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

/// The response builder's header step: a value with a control byte other than tab puts the
/// builder into its failed state, which `body` then reports.
class ResponseBuilder {
 public:
  explicit ResponseBuilder(unsigned status = 200) { response_.status = status; }
  ResponseBuilder& header(std::string_view name, std::string_view value);
  Result<Response> body(std::string body) &&;

 private:
  Response response_;
  std::optional<std::string> failure_;
};

/// Adds one header; `response_with_headers_owned` takes an owned value.
ResponseBuilder& response_with_headers(ResponseBuilder& builder, std::string_view name,
                                       std::string_view value);
ResponseBuilder& response_with_headers_owned(ResponseBuilder& builder, std::string_view name,
                                             std::string value);

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

/// Every value of the member `name` of a query string, in order, percent-decoded ("+" as a blank
/// only when `plus_as_space`); a value that does not decode comes back empty.
std::vector<std::string> query_values(std::string_view query, std::string_view name,
                                      bool plus_as_space);

}  // namespace tessery::web
