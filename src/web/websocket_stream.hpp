#pragma once

// Private to src/web: the Beast side of `WebSocket`.

#include "web/websocket.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

namespace tessery::web {

struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<Result<std::optional<Message>>> read() = 0;
  virtual asio::awaitable<Result<void>> write(bool text, asio::const_buffer data) = 0;
  virtual asio::awaitable<Result<void>> ping() = 0;
  virtual asio::awaitable<Result<void>> send_control(Control kind, std::string payload) = 0;
  virtual asio::awaitable<Result<void>> close() = 0;
  virtual asio::awaitable<Result<void>> close_with(std::uint16_t code, std::string reason) = 0;
  virtual void abort() = 0;
  virtual void on_control(std::function<void(Control, std::string_view)> callback) = 0;
};

template <class Stream>
class WebSocketStream final : public WebSocket::Impl {
 public:
  explicit WebSocketStream(boost::beast::websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  asio::awaitable<Result<std::optional<WebSocket::Message>>> read() override {
    namespace ws = boost::beast::websocket;
    boost::beast::flat_buffer buffer;
    while (true) {
      auto [ec, n] = co_await ws_.async_read(buffer, utils::use_tuple);
      // Once this side has sent its close frame the socket only finishes the handshake: what
      // still arrives is dropped, and the read that follows waits for the end.
      if (closing_) {
        if (ec) co_return std::nullopt;
        buffer.clear();
        continue;
      }
      // The peer went away (a reloaded or closed page), or the server stops and cancels every
      // socket: the stream ended, nothing failed. A connection the peer dropped during the
      // closing handshake ends in ENOTCONN.
      if (ec == ws::error::closed || ec == boost::beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::not_connected ||
          ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
          ec == asio::error::operation_aborted)
        co_return std::nullopt;
      if (ec) co_return fail(AppError::internal(ec.message()));
      WebSocket::Message message;
      message.text = ws_.got_text();
      message.data = boost::beast::buffers_to_string(buffer.data());
      co_return std::optional{std::move(message)};
    }
  }

  // After this side's close frame, what the serving task still sends is dropped: the socket is
  // ending, and a failed write would cut the closing handshake short.
  asio::awaitable<Result<void>> write(bool text, asio::const_buffer data) override {
    if (closing_) co_return Result<void>{};
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(data, utils::use_tuple);
    if (ec) co_return fail(AppError::internal(ec.message()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> ping() override {
    if (closing_) co_return Result<void>{};
    auto [ec] = co_await ws_.async_ping({}, utils::use_tuple);
    if (ec) co_return fail(AppError::internal(ec.message()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> send_control(WebSocket::Control kind,
                                             std::string payload) override {
    if (closing_) co_return Result<void>{};
    boost::beast::websocket::ping_data data;
    data.assign(payload.data(), std::min(payload.size(), data.max_size()));
    boost::system::error_code ec;
    if (kind == WebSocket::Control::ping) {
      auto [pec] = co_await ws_.async_ping(data, utils::use_tuple);
      ec = pec;
    } else {
      auto [pec] = co_await ws_.async_pong(data, utils::use_tuple);
      ec = pec;
    }
    if (ec) co_return fail(AppError::internal(ec.message()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> close() override {
    auto closed = co_await close_with(boost::beast::websocket::close_code::normal, std::string{});
    co_return closed;
  }

  asio::awaitable<Result<void>> close_with(std::uint16_t code, std::string reason) override {
    // A second close frame is a protocol fault: the peer's close, or ours, is already under way.
    if (closing_ || !ws_.is_open()) co_return Result<void>{};
    closing_ = true;
    boost::beast::websocket::close_reason why{
        static_cast<boost::beast::websocket::close_code>(code), reason};
    auto [ec] = co_await ws_.async_close(why, utils::use_tuple);
    if (ec) co_return fail(AppError::internal(ec.message()));
    co_return Result<void>{};
  }

  void abort() override {
    closing_ = true;
    boost::beast::get_lowest_layer(ws_).close();
  }

  void on_control(std::function<void(WebSocket::Control, std::string_view)> callback) override {
    namespace ws = boost::beast::websocket;
    if (!callback) {
      ws_.control_callback();
      return;
    }
    ws_.control_callback(
        [callback = std::move(callback)](ws::frame_type kind, boost::beast::string_view payload) {
          callback(kind == ws::frame_type::ping   ? WebSocket::Control::ping
                   : kind == ws::frame_type::pong ? WebSocket::Control::pong
                                                  : WebSocket::Control::close,
                   std::string_view{payload.data(), payload.size()});
        });
  }

 private:
  boost::beast::websocket::stream<Stream> ws_;
  bool closing_ = false;  // this side sent, or is sending, its close frame
};

}  // namespace tessery::web
