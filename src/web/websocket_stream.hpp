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
  virtual asio::awaitable<Result<void>> close() = 0;
  virtual void on_control(std::function<void(Control)> callback) = 0;
};

template <class Stream>
class WebSocketStream final : public WebSocket::Impl {
public:
  explicit WebSocketStream(boost::beast::websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  asio::awaitable<Result<std::optional<WebSocket::Message>>> read() override {
    namespace ws = boost::beast::websocket;
    boost::beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, utils::use_tuple);
    if (ec == ws::error::closed || ec == boost::beast::error::timeout ||
        ec == asio::error::eof || ec == asio::error::connection_reset)
      co_return std::nullopt;
    if (ec) co_return fail(AppError::internal(ec.message()));
    WebSocket::Message message;
    message.text = ws_.got_text();
    message.data = boost::beast::buffers_to_string(buffer.data());
    co_return std::optional{std::move(message)};
  }

  asio::awaitable<Result<void>> write(bool text, asio::const_buffer data) override {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(data, utils::use_tuple);
    if (ec) co_return fail(AppError::internal(ec.message()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> ping() override {
    auto [ec] = co_await ws_.async_ping({}, utils::use_tuple);
    if (ec) co_return fail(AppError::internal(ec.message()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> close() override {
    auto [ec] = co_await ws_.async_close(boost::beast::websocket::close_code::normal, utils::use_tuple);
    if (ec) co_return fail(AppError::internal(ec.message()));
    co_return Result<void>{};
  }

  void on_control(std::function<void(WebSocket::Control)> callback) override {
    namespace ws = boost::beast::websocket;
    ws_.control_callback([callback = std::move(callback)](ws::frame_type kind, boost::beast::string_view) {
      callback(kind == ws::frame_type::ping   ? WebSocket::Control::ping
               : kind == ws::frame_type::pong ? WebSocket::Control::pong
                                              : WebSocket::Control::close);
    });
  }

private:
  boost::beast::websocket::stream<Stream> ws_;
};

}  // namespace tessery::web
