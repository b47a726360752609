#include "web/server.hpp"

#include "utils/log.hpp"
#include "utils/net.hpp"
#include "utils/notify.hpp"
#include "utils/task_group.hpp"
#include "utils/throttle.hpp"
#include "web/certificate.hpp"
#include "web/deadline_watch.hpp"
#include "web/response_head.hpp"
#include "web/websocket_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <type_traits>

namespace tessery::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger(utils::kAppTarget);
  return *logger;
}

utils::Logger& conn_log() {
  static auto logger = utils::get_logger("tessery::web::server");
  return *logger;
}

constexpr auto kHeaderTimeout = 60s;  // idle keep-alive connection or a slow request head
constexpr auto kIoTimeout = 60s;      // one body read or one response write
constexpr auto kHandshakeTimeout = 30s;
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;  // unread body skipped to keep a connection
constexpr auto kLingerTimeout = 2s;                   // a refused request still arriving
constexpr std::size_t kLingerLimit = 1024 * 1024;
// An upload answered before its body ended: browsers read the answer only once they have sent
// the whole body, so the rest is taken and dropped for a while, bounded by time alone.
constexpr auto kEarlyAnswerLinger = 30s;
constexpr std::size_t kHeaderLimit = 16 * 1024;
// What the parser has not yet taken stays in the read buffer: a request head, a chunk line or a
// chunked body's trailers must fit in it whole. Bounding it bounds them (the parser itself puts no
// limit on trailers) and keeps every field far below the 64 KiB that the parser's field store
// throws at, from inside a read's completion, where nothing can catch it.
constexpr std::size_t kReadBufferLimit = 32 * 1024;

std::string format_endpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string lower(std::string_view text) {
  std::string out{text};
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <class Stream>
class ParserBody final : public BodyStream::Source {
 public:
  ParserBody(Stream& stream, beast::flat_buffer& buffer,
             http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
    if (failure_) co_return fail(AppError::io(failure_));
    if (parser_.is_done() || into.empty()) co_return std::size_t{0};
    if (!continued_) {
      continued_ = true;
      // A client that asked first (curl does for bodies over 1 MiB) would otherwise wait a
      // second before it sends the body.
      if (expects_continue()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
        auto [ec, n] = co_await asio::async_write(
            stream_, asio::buffer(kContinue.data(), kContinue.size()), utils::use_tuple);
        if (ec) {
          failure_ = ec;
          co_return fail(AppError::io(ec));
        }
      }
    }
    auto& body = parser_.get().body();
    // Beast reads max(512, free capacity) bytes at a time: without room made first, a streamed
    // body arrives in 512-byte reads.
    if (buffer_.capacity() < kReadBufferLimit) buffer_.reserve(kReadBufferLimit);
    while (true) {
      body.data = into.data();
      body.size = into.size();
      beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
      auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, utils::use_tuple);
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = into.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec) {
        failure_ = ec;
        co_return fail(AppError::io(ec));
      }
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  /// The answer the body's own fault calls for, when it broke the HTTP framing (not a client
  /// that went away or timed out, which gets none).
  std::optional<unsigned> refusal() const {
    if (failure_ == http::error::buffer_overflow) return 431;
    if (failure_ == http::error::end_of_stream || failure_ == http::error::partial_message)
      return std::nullopt;
    if (failure_.category() == http::make_error_code(http::error::bad_chunk).category()) return 400;
    return std::nullopt;
  }

 private:
  bool expects_continue() const {
    const auto& head = parser_.get();
    if (head.version() < 11) return false;
    auto value = head[http::field::expect];
    return beast::iequals(value, "100-continue");
  }

  beast::error_code failure_;
  bool continued_ = false;
  Stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
};

// How a connection times its request heads and its answers: a plain one with a `DeadlineWatch`,
// a TLS one with Beast's timer, which its records go through.
template <class Stream>
class IoTimer {
 public:
  static constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;

  IoTimer(Stream& stream, asio::any_io_executor executor) : stream_(stream) {
    if constexpr (kPlain) watch_.emplace(std::move(executor), stream.socket());
  }
  void begin(std::chrono::steady_clock::duration timeout) {
    if constexpr (kPlain) {
      beast::get_lowest_layer(stream_).expires_never();  // a body read may have left one
      watch_->begin(timeout);
    } else {
      beast::get_lowest_layer(stream_).expires_after(timeout);
    }
  }
  void end() {
    if constexpr (kPlain)
      watch_->end();
    else
      beast::get_lowest_layer(stream_).expires_never();
  }
  /// Before the stream is moved away (a WebSocket upgrade) or its socket handed over.
  void release() { watch_.reset(); }
  /// After the socket came back to `executor`.
  void restore(asio::any_io_executor executor) {
    if constexpr (kPlain) watch_.emplace(std::move(executor), stream_.socket());
  }

 private:
  Stream& stream_;
  std::optional<DeadlineWatch> watch_;
};

template <class Message>
void copy_headers(Message& out, const Response& response) {
  for (const auto& [name, value] : response.headers) out.insert(name, value);
}

// Up to this size a body goes out in one buffer with its head: one TLS record, one segment.
constexpr std::size_t kJoinedBodyLimit = 16 * 1024;

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, IoTimer<Stream>& timer, Response& response,
                                     bool head, unsigned version, bool keep_alive) {
  timer.begin(kIoTimeout);
  // The common answer is written from one string made here; Beast's message and serializer
  // cost more than the request itself.
  if (auto text = format_response_head(response, head, version, keep_alive)) {
    beast::error_code ec;
    if (head || response.body.size() <= kJoinedBodyLimit) {
      if (!head) *text += response.body;
      auto [wec, n] = co_await asio::async_write(stream, asio::buffer(*text), utils::use_tuple);
      ec = wec;
    } else {
      std::array<asio::const_buffer, 2> pieces{asio::buffer(*text), asio::buffer(response.body)};
      auto [wec, n] = co_await asio::async_write(stream, pieces, utils::use_tuple);
      ec = wec;
    }
    timer.end();
    co_return !ec;
  }
  if (head) {
    http::response<http::empty_body> out;
    out.version(version);
    out.result(response.status);
    copy_headers(out, response);
    out.content_length(response.body.size());
    out.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(stream, out, utils::use_tuple);
    timer.end();
    co_return !ec;
  }
  http::response<http::string_body> out;
  out.version(version);
  out.result(response.status);
  copy_headers(out, response);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, out, utils::use_tuple);
  timer.end();
  co_return !ec;
}

// A piece's bytes with their chunk framing (size line, trailing line break) when chunked.
class FramedPiece {
 public:
  FramedPiece(const std::string& bytes, bool chunked) {
    if (!chunked) {
      buffers_[0] = asio::buffer(bytes);
      count_ = 1;
      return;
    }
    auto end = std::to_chars(size_line_, size_line_ + sizeof size_line_ - 2, bytes.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    buffers_ = {asio::buffer(size_line_, static_cast<std::size_t>(end - size_line_)),
                asio::buffer(bytes), asio::buffer("\r\n", 2)};
    count_ = 3;
  }
  FramedPiece(const FramedPiece&) = delete;
  FramedPiece& operator=(const FramedPiece&) = delete;

  /// What is left to write.
  std::span<const asio::const_buffer> rest() const {
    return {buffers_.data() + first_, count_ - first_};
  }
  void consume(std::size_t n) {
    while (n > 0 && first_ < count_) {
      auto& b = buffers_[first_];
      auto take = std::min(n, b.size());
      b += take;
      n -= take;
      if (b.size() == 0) ++first_;
    }
  }

 private:
  char size_line_[24];
  std::array<asio::const_buffer, 3> buffers_;
  std::size_t count_ = 0;
  std::size_t first_ = 0;
};

// As much of `piece` as the socket takes now, without waiting: the usual case for a viewer that
// keeps up, and then the writer neither suspends nor allocates an operation. False on a failed
// connection.
bool send_now(tcp::socket& socket, FramedPiece& piece) {
  auto rest = piece.rest();
  std::array<iovec, 3> iov{};
  for (std::size_t i = 0; i < rest.size(); ++i)
    iov[i] = {const_cast<void*>(rest[i].data()), rest[i].size()};
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = rest.size();
  while (true) {
    auto n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      piece.consume(static_cast<std::size_t>(n));
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

template <class Stream>
asio::awaitable<bool> write_pieces(Stream& stream, IoTimer<Stream>& timer, StreamingBody& body,
                                   bool chunked) {
  while (true) {
    timer.end();  // waiting for the producer is not a stalled write
    auto piece = co_await body.next();
    if (!piece) co_return true;
    if (!*piece || (*piece)->empty()) continue;  // an empty chunk would end the body
    const std::string& bytes = **piece;
    if constexpr (IoTimer<Stream>::kPlain) {
      FramedPiece framed{bytes, chunked};
      if (!send_now(stream.socket(), framed)) co_return false;
      if (framed.rest().empty()) continue;
      timer.begin(kIoTimeout);
      auto rest = framed.rest();
      auto [wec, wn] = co_await asio::async_write(stream.socket(), rest, utils::use_tuple);
      if (wec) co_return false;
      continue;
    }
    timer.begin(kIoTimeout);
    if (chunked) {
      auto chunk = http::make_chunk(asio::buffer(bytes));
      auto [wec, wn] = co_await asio::async_write(stream, chunk, utils::use_tuple);
      if (wec) co_return false;
    } else {
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), utils::use_tuple);
      if (wec) co_return false;
    }
  }
}

// True when the connection can take another request afterwards.
template <class Stream>
asio::awaitable<bool> write_streaming_response(Stream& stream, IoTimer<Stream>& timer,
                                               Response& response, bool head, unsigned version,
                                               bool keep_alive) {
  auto body = std::move(response.stream);
  // HTTP/1.0 knows no chunked encoding: there the body ends with the connection. A body whose
  // length is known (a file download) is sent as it is.
  bool chunked = version >= 11 && !response.header("content-length");
  if (!chunked) keep_alive = false;
  http::response<http::empty_body> out;
  out.version(version);
  out.result(response.status);
  copy_headers(out, response);
  if (!keep_alive) out.set(http::field::connection, "close");
  if (chunked) out.chunked(true);
  http::response_serializer<http::empty_body> serializer{out};
  timer.begin(kIoTimeout);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, utils::use_tuple);
  if (ec) co_return false;
  if (head) {
    timer.end();
    co_return keep_alive;
  }

  bool ended = co_await write_pieces(stream, timer, *body, chunked);
  if (!ended) co_return false;
  body.reset();
  bool stopping = co_await utils::cancelled();
  if (stopping || !chunked) co_return false;
  timer.begin(kIoTimeout);
  auto last = http::make_chunk_last();
  auto [lec, ln] = co_await asio::async_write(stream, last, utils::use_tuple);
  timer.end();
  co_return !lec && keep_alive;
}

template <class Stream>
asio::awaitable<void> shutdown_stream(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    beast::get_lowest_layer(stream).expires_after(5s);
    co_await stream.async_shutdown(utils::use_tuple);
  }
  co_return;
}

// A plain connection's streaming answer, written from the body's home loop (the descriptor
// `fd` is moved there). The descriptor comes back when the connection can take another request;
// -1 once it is closed.
asio::awaitable<int> write_stream_at_home(int fd, tcp protocol, Response response, bool head,
                                          unsigned version, bool keep_alive) {
  auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;
  tcp::socket socket{executor};
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    co_return -1;
  }
  beast::tcp_stream stream{std::move(socket)};
  IoTimer<beast::tcp_stream> timer{stream, executor};
  bool reusable =
      co_await write_streaming_response(stream, timer, response, head, version, keep_alive);
  timer.release();
  if (!reusable) {
    co_await shutdown_stream(stream);
    co_return -1;
  }
  int back = stream.socket().release(ec);
  co_return ec ? -1 : back;
}

// Runs `task` on `home` and waits for its end; cancelling the caller cancels the task, whose end
// is still awaited. Asio's own co_spawn, awaited across executors, forwards a cancellation through
// a pointer into the awaiting frame's slot, which the task's end frees: a stop racing the end of a
// stream signalled freed memory. Here both sides share the signal, touched on `home` only.
asio::awaitable<int> run_at_home(asio::any_io_executor home, asio::awaitable<int> task) {
  struct Shared {
    explicit Shared(asio::any_io_executor waiter) : finished(std::move(waiter)) {}
    asio::cancellation_signal signal;
    bool done = false;  // on `home`
    int back = -1;      // read after `finished`
    utils::Notify finished;
  };
  auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
  asio::co_spawn(home, std::move(task),
                 asio::bind_cancellation_slot(
                     shared->signal.slot(), [shared, home](std::exception_ptr error, int back) {
                       shared->done = true;
                       shared->back = error ? -1 : back;
                       shared->finished.notify();
                       // The signal outlives this handler, which runs inside it.
                       asio::post(home, [shared] {});
                     }));
  bool cancelled = false;
  while (!co_await shared->finished.wait()) {
    cancelled = true;
    asio::post(home, [shared] {
      if (!shared->done) shared->signal.emit(asio::cancellation_type::terminal);
    });
    // Lets the wait for the end go on; the caller still learns of the stop below.
    co_await asio::this_coro::reset_cancellation_state();
  }
  if (cancelled && shared->back >= 0) {
    ::close(shared->back);
    co_return -1;
  }
  co_return shared->back;
}

// A refused request may still be arriving. Closed with unread input, the connection is reset by
// the kernel, which can destroy the answer before the client has read it: our side ends first,
// then what still comes is read and dropped for a short while.
template <class Stream>
asio::awaitable<void> close_after_refusal(
    Stream& stream, std::chrono::steady_clock::duration linger = kLingerTimeout,
    std::size_t limit = kLingerLimit) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.expires_after(linger);
  char scratch[16 * 1024];
  for (std::size_t drained = 0; drained < limit;) {
    auto [rec, n] = co_await lowest.async_read_some(asio::buffer(scratch), utils::use_tuple);
    if (rec) break;
    drained += n;
  }
}

Response refusal_response(unsigned status) {
  return Response::text(status, status == 431 ? "Request Header Fields Too Large" : "Bad Request");
}

// The console must not be framed by another site (clickjacking); the terminal page is framed by
// our own UI. Over HTTPS the browser is told to stay on HTTPS, and cookies never go back in clear.
void add_security_headers(Response& response, bool secure) {
  if (!response.header("x-frame-options")) response.set_header("x-frame-options", "SAMEORIGIN");
  if (!response.header("content-security-policy"))
    response.set_header("content-security-policy", "frame-ancestors 'self'");
  if (!secure) return;
  response.set_header("strict-transport-security", "max-age=31536000");
  for (auto& [name, value] : response.headers) {
    if (!beast::iequals(name, "set-cookie")) continue;
    bool marked = false;
    std::string_view rest{value};
    // The first item is the cookie's name and value; the attributes follow.
    for (auto end = rest.find(';'); end != std::string_view::npos && !marked;
         end = rest.find(';')) {
      rest.remove_prefix(end + 1);
      auto attribute = rest.substr(0, rest.find(';'));
      while (!attribute.empty() && attribute.front() == ' ') attribute.remove_prefix(1);
      while (!attribute.empty() && attribute.back() == ' ') attribute.remove_suffix(1);
      marked = beast::iequals(attribute, "secure");
    }
    if (!marked) value += "; Secure";
  }
}

// Connections whose handler waits for something other than their client (a login slowed down)
// while watching it: they do not count against the connection cap.
using ParkedCount = std::shared_ptr<std::atomic<std::size_t>>;

asio::awaitable<void> watch_client(tcp::socket& socket, std::atomic<std::size_t>* parked) {
  if (!parked) {
    co_await utils::peer_closed(socket);
    co_return;
  }
  parked->fetch_add(1);
  struct Unpark {
    std::atomic<std::size_t>& count;
    ~Unpark() { count.fetch_sub(1); }
  } unpark{*parked};
  co_await utils::peer_closed(socket);
}

template <class Stream>
asio::awaitable<void> serve_requests(Stream stream, std::shared_ptr<const Router> router,
                                     ParkedCount parked) {
  beast::flat_buffer buffer{kReadBufferLimit};
  beast::error_code peer_ec;
  auto peer = beast::get_lowest_layer(stream).socket().remote_endpoint(peer_ec);
  std::string remote_address = peer_ec ? std::string{} : peer.address().to_string();
  auto executor = co_await asio::this_coro::executor;
  IoTimer<Stream> timer{stream, executor};
  while (true) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the router and the streamed routes set their own
    timer.begin(kHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, utils::use_tuple);
    timer.end();
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated)
      co_return;
    if (ec) {
      // A request head that does not parse: answer once, then close.
      bool too_large = ec == http::error::header_limit || ec == http::error::buffer_overflow;
      Response bad = refusal_response(too_large ? 431 : 400);
      co_await write_response(stream, timer, bad, false, 11, false);
      co_await close_after_refusal(stream);
      co_return;
    }

    const auto& head = parser.get();
    Request request;
    request.method_text = std::string{head.method_string()};
    request.method = parse_method(request.method_text);
    request.target = std::string{head.target()};
    request.version = head.version();
    request.remote_address = remote_address;
    // Two pointers, so that no request allocates for it; both outlive the handler.
    request.client_gone = [socket = &beast::get_lowest_layer(stream).socket(),
                           count = parked.get()] { return watch_client(*socket, count); };
    request.headers.reserve(8);
    for (const auto& field : head)
      request.headers.emplace_back(lower(field.name_string()), std::string{field.value()});
    bool keep_alive = head.keep_alive();
    bool is_head = request.method == Method::head;
    unsigned version = head.version();

    ParserBody<Stream> body{stream, buffer, parser};
    request.body_stream = BodyStream{&body};
    Response response;
    try {
      response = co_await router->handle(std::move(request));
    } catch (const std::exception& e) {
      conn_log().error("Request handler failed: {}", e.what());
      response = Response::text(500, "Internal Server Error");
    }
    add_security_headers(response, !std::is_same_v<Stream, beast::tcp_stream>);

    if (response.upgrade && !body.refusal()) {
      timer.release();
      websocket::stream<Stream> ws{std::move(stream)};
      beast::get_lowest_layer(ws).expires_never();
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      ws.read_message_max(response.websocket_message_max);
      // The route's headers (a chosen subprotocol) go into the 101 answer.
      ws.set_option(websocket::stream_base::decorator(
          [headers = std::move(response.headers)](websocket::response_type& answer) {
            for (const auto& [name, value] : headers) answer.set(name, value);
          }));
      // Arguments are built before each co_await: GCC 12 destroys temporaries made inside a
      // co_await expression too early.
      http::request<http::empty_body> upgrade_request{parser.get().base()};
      auto [aec] = co_await ws.async_accept(upgrade_request, utils::use_tuple);
      if (aec) co_return;
      auto handler = std::move(response.upgrade);
      WebSocket socket{std::make_unique<WebSocketStream<Stream>>(std::move(ws))};
      co_await handler(std::move(socket));
      co_return;
    }

    // Skip what the handler left of the body, so the connection stays usable.
    std::size_t drained = 0;
    char scratch[16 * 1024];
    while (!parser.is_done() && drained < kDrainLimit) {
      auto got = co_await body.read_some(std::span<char>{scratch, sizeof scratch});
      if (!got || *got == 0) break;
      drained += *got;
    }
    if (!parser.is_done()) keep_alive = false;
    if (auto status = body.refusal()) {
      // The body broke the framing: whatever the handler made of it, the answer is the refusal,
      // and the connection cannot be read on.
      Response bad = refusal_response(*status);
      co_await write_response(stream, timer, bad, is_head, version, false);
      co_await close_after_refusal(stream);
      co_return;
    }

    if constexpr (IoTimer<Stream>::kPlain) {
      auto home = response.stream ? response.stream->home(executor) : std::nullopt;
      if (home && *home != executor) {
        auto& socket = stream.socket();
        auto protocol = socket.local_endpoint(peer_ec).protocol();
        // Checked while the descriptor is still ours: a task that never runs would not close it.
        if (co_await utils::cancelled()) co_return;
        timer.release();
        int fd = peer_ec ? -1 : socket.release(peer_ec);
        if (fd < 0 || peer_ec) co_return;
        auto task =
            write_stream_at_home(fd, protocol, std::move(response), is_head, version, keep_alive);
        int back = co_await run_at_home(*home, std::move(task));
        if (back < 0) co_return;
        socket.assign(protocol, back, peer_ec);
        if (peer_ec) {
          ::close(back);
          co_return;
        }
        timer.restore(executor);
        continue;
      }
    }
    if (response.stream) {
      bool reusable =
          co_await write_streaming_response(stream, timer, response, is_head, version, keep_alive);
      if (!reusable) {
        co_await shutdown_stream(stream);
        co_return;
      }
      continue;
    }

    bool written = co_await write_response(stream, timer, response, is_head, version, keep_alive);
    if (!written) co_return;
    if (!keep_alive) {
      if (parser.is_done())
        co_await shutdown_stream(stream);
      else
        co_await close_after_refusal(stream, kEarlyAnswerLinger, SIZE_MAX);
      co_return;
    }
  }
}

asio::awaitable<void> serve_plain(tcp::socket socket, std::shared_ptr<const Router> router,
                                  ParkedCount parked = nullptr) {
  beast::tcp_stream stream{std::move(socket)};
  co_await serve_requests(std::move(stream), std::move(router), std::move(parked));
}

asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<const Router> router,
                                std::shared_ptr<asio::ssl::context> tls, ParkedCount parked) {
  beast::ssl_stream<beast::tcp_stream> stream{beast::tcp_stream{std::move(socket)}, *tls};
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, utils::use_tuple);
  if (ec) co_return;
  co_await serve_requests(std::move(stream), std::move(router), std::move(parked));
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                  std::shared_ptr<asio::ssl::context> tls,
                                  std::shared_ptr<utils::TaskGroup> connections, ParkedCount parked,
                                  asio::any_io_executor io, std::size_t max_connections,
                                  std::function<asio::any_io_executor()> connection_executor) {
  utils::LogThrottler throttle{std::chrono::seconds(10)};
  while (true) {
    if (connections->size() >= max_connections + parked->load()) {
      // New connections wait in the listen queue until one of the open ones ends.
      if (throttle.should_log("limit"))
        conn_log().warn("Connection limit reached ({} open); new connections wait",
                        max_connections);
      asio::steady_timer pause{io, 100ms};
      auto [tec] = co_await pause.async_wait(utils::use_tuple);
      if (tec) co_return;
      continue;
    }
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, utils::use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    // accept4 rather than Asio's accept: the connection is close-on-exec from its first moment.
    int fd =
        ec ? -1
           : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (!ec &&
          (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED))
        continue;
      auto text = ec ? ec.message() : std::system_category().message(errno);
      if (throttle.should_log("accept")) conn_log().warn("Failed to accept a connection: {}", text);
      asio::steady_timer pause{io, 100ms};  // out of descriptors: let connections end
      auto [tec] = co_await pause.async_wait(utils::use_tuple);
      if (tec) co_return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    beast::error_code aec;
    auto where = connection_executor ? connection_executor() : io;
    tcp::socket socket{where};
    socket.assign(acceptor.local_endpoint(aec).protocol(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    auto task = tls ? serve_tls(std::move(socket), router, tls, parked)
                    : serve_plain(std::move(socket), router, parked);
    // A connection executor is one thread's own loop: already serial, no strand needed.
    if (connection_executor)
      connections->spawn_serial(where, std::move(task),
                                tls ? "https connection" : "http connection");
    else
      connections->spawn(where, std::move(task), tls ? "https connection" : "http connection");
  }
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in)
    return std::unexpected(
        fmt::format("failed to read {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("failed to read {}", path.string()));
  return text.str();
}

// OpenSSL 3 is the process-wide TLS provider; everything that uses TLS later relies on it. It is
// installed by the first TLS context, not at start-up: its initialisation maps 2 MB of library
// pages that a server without HTTPS never uses.
void install_tls_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1) {
      std::fputs("Failed to install the TLS crypto provider (OpenSSL)\n", stderr);
      std::_Exit(1);
    }
  });
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context(
    const TlsFiles& files, const std::string& cert_pem, const std::string& key_pem) {
  install_tls_provider();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  beast::error_code ec;
  ctx->use_certificate_chain(asio::buffer(cert_pem), ec);
  if (ec)
    return std::unexpected(
        fmt::format("invalid TLS certificate {}: {}", files.cert.string(), ec.message()));
  ctx->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec)
    return std::unexpected(
        fmt::format("invalid TLS private key {}: {}", files.key.string(), ec.message()));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return std::unexpected(fmt::format("TLS private key {} does not match the certificate {}",
                                       files.key.string(), files.cert.string()));
  return ctx;
}

}  // namespace

std::expected<void, std::string> check_tls_pair(const std::string& cert_pem,
                                                const std::string& key_pem) {
  auto ctx = make_tls_context(TlsFiles{"certificate", "key"}, cert_pem, key_pem);
  if (!ctx) return std::unexpected(ctx.error());
  return {};
}

std::expected<std::vector<asio::ip::address>, std::string> parse_listen_addresses(
    const config::WebConfig& web) {
  std::vector<std::string> texts = web.bind_addresses;
  if (texts.empty()) texts.push_back(web.bind_address);
  std::vector<asio::ip::address> addresses;
  for (const auto& text : texts) {
    beast::error_code ec;
    auto address = asio::ip::make_address(text, ec);
    if (ec) return std::unexpected(fmt::format("invalid IP address syntax: {}", text));
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  return addresses;
}

std::expected<int, std::error_code> create_listener_socket(const tcp::endpoint& endpoint) {
  auto error = [](int fd) {
    std::error_code ec{errno, std::system_category()};
    if (fd >= 0) ::close(fd);
    return std::unexpected(ec);
  };
  int family = endpoint.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error(fd);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return error(fd);
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return error(fd);
  if (::bind(fd, static_cast<const sockaddr*>(endpoint.data()),
             static_cast<socklen_t>(endpoint.size())) != 0)
    return error(fd);
  if (::listen(fd, 4096) != 0) return error(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return error(fd);
  return fd;
}

std::expected<TlsFiles, std::string> select_tls_files(const config::WebConfig& web,
                                                      const std::filesystem::path& data_dir) {
  if (web.ssl_cert_path && web.ssl_key_path) return TlsFiles{*web.ssl_cert_path, *web.ssl_key_path};
  auto folder = data_dir / "certs";
  TlsFiles files{folder / "server.crt", folder / "server.key"};
  std::error_code ec;
  if (std::filesystem::exists(files.cert, ec) && std::filesystem::exists(files.key, ec)) {
    log().info("Using existing TLS certificate from {}", folder.string());
    return files;
  }
  log().info("Generating new self-signed TLS certificate");
  auto pair = generate_self_signed_cert();
  if (!pair) return std::unexpected(pair.error());
  if (auto written = write_certificate_files(folder, *pair); !written)
    return std::unexpected(written.error());
  return files;
}

namespace {

using LoadedTls = std::expected<std::shared_ptr<asio::ssl::context>, std::string>;

// A plain function builds the job: GCC 12 mishandles a capturing lambda made inside a coroutine
// frame and passed by value.
asio::awaitable<LoadedTls> load_tls_context(utils::BlockingPool& blocking, config::WebConfig web,
                                            std::filesystem::path data_dir) {
  return blocking.run([web = std::move(web), data_dir = std::move(data_dir)]() -> LoadedTls {
    auto files = select_tls_files(web, data_dir);
    if (!files) return std::unexpected(files.error());
    auto cert = read_file(files->cert);
    if (!cert) return std::unexpected(cert.error());
    auto key = read_file(files->key);
    if (!key) return std::unexpected(key.error());
    return make_tls_context(*files, *cert, *key);
  });
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_web_server(
    asio::any_io_executor executor, config::WebConfig web, std::filesystem::path data_dir,
    std::shared_ptr<const Router> router, utils::WatchReceiver<bool> stop,
    utils::BlockingPool& blocking, std::function<asio::any_io_executor()> connection_executor,
    std::function<void(std::vector<std::string>)> listening) {
  // A cancelled caller stops the server like the stop signal does; the clean-up below still
  // needs its awaits, so cancellation is seen as a value, never thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto addresses = parse_listen_addresses(web);
  if (!addresses) co_return std::unexpected(addresses.error());
  std::uint16_t port = web.https_enabled ? web.https_port : web.http_port;

  std::vector<tcp::acceptor> acceptors;
  for (const auto& address : *addresses) {
    tcp::endpoint endpoint{address, port};
    auto fd = create_listener_socket(endpoint);
    if (!fd) {
      log().warn("Failed to bind {}: {}", format_endpoint(endpoint), fd.error().message());
      continue;
    }
    beast::error_code ec;
    tcp::acceptor acceptor{executor};
    acceptor.assign(endpoint.protocol(), *fd, ec);
    if (ec) {
      ::close(*fd);
      co_return std::unexpected(ec.message());
    }
    acceptors.push_back(std::move(acceptor));
  }
  if (acceptors.empty())
    co_return std::unexpected(fmt::format("Failed to bind any addresses on port {}", port));

  std::shared_ptr<asio::ssl::context> tls;
  if (web.https_enabled) {
    auto loaded = co_await load_tls_context(blocking, web, data_dir);
    if (!loaded) co_return std::unexpected(loaded.error());
    tls = std::move(*loaded);
  }

  auto connections = std::make_shared<utils::TaskGroup>();
  auto parked = std::make_shared<std::atomic<std::size_t>>(0);
  auto max_connections = utils::connection_limit();
  utils::TaskGroup listeners;
  std::vector<std::string> bound;
  for (auto& acceptor : acceptors) {
    beast::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return std::unexpected(ec.message());
    bound.push_back(format_endpoint(local));
    log().info("Starting {} server on {}", tls ? "HTTPS" : "HTTP", bound.back());
    listeners.spawn(executor,
                    accept_loop(std::move(acceptor), router, tls, connections, parked, executor,
                                max_connections, connection_executor),
                    tls ? "HTTPS" : "HTTP");
  }
  if (listening) listening(std::move(bound));

  while (!stop.borrow_and_update()) {
    bool alive = co_await stop.changed();
    if (!alive) break;
  }
  co_await asio::this_coro::reset_cancellation_state();

  listeners.cancel();
  co_await listeners.wait(5s);
  connections->cancel();
  co_await connections->wait(5s);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> serve_http_connection(tcp::socket socket,
                                            std::shared_ptr<const Router> router) {
  co_await serve_plain(std::move(socket), std::move(router));
}

}  // namespace tessery::web
