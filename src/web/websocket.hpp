#pragma once

#include "error.hpp"
#include "utils/asio.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tessery::web {

/// An accepted server-side WebSocket over plain TCP or TLS. One task reads and one task writes
/// at a time; the two may run at once. Pongs and the close handshake are answered by the layer.
class WebSocket {
public:
  struct Message {
    bool text = true;
    std::string data;
  };
  enum class Control { ping, pong, close };

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  /// The next data message; nullopt when the peer closed or the stream ended.
  asio::awaitable<Result<std::optional<Message>>> read();
  asio::awaitable<Result<void>> write_text(std::string text);
  asio::awaitable<Result<void>> write_binary(std::span<const std::byte> data);
  asio::awaitable<Result<void>> ping();
  asio::awaitable<Result<void>> close();
  /// Called for every control frame that `read` sees.
  void on_control(std::function<void(Control)> callback);

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessery::web
