#pragma once

#include "error.hpp"
#include "utils/asio.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

  /// Ends a socket from outside the task that serves it. That task sees the end as a close by the
  /// peer; data that arrives after the close frame is dropped, never handed to it.
  class Closer {
   public:
    /// Sends a close frame and waits for the closing handshake. Nothing when the socket is gone
    /// or already closing.
    asio::awaitable<void> close(std::uint16_t code, std::string reason) const;
    /// Drops the connection at once, for a peer that does not answer the close frame.
    void abort() const;

   private:
    friend class WebSocket;
    std::weak_ptr<Impl> impl_;
  };

  explicit WebSocket(std::unique_ptr<Impl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  /// The next data message; nullopt when the peer closed or the stream ended.
  asio::awaitable<Result<std::optional<Message>>> read();
  asio::awaitable<Result<void>> write_text(std::string text);
  asio::awaitable<Result<void>> write_binary(std::span<const std::byte> data);
  asio::awaitable<Result<void>> ping();
  /// A ping or pong frame carrying `payload` (at most 125 bytes are sent). One such frame at a
  /// time; it may be under way while a message is written.
  asio::awaitable<Result<void>> send_control(Control kind, std::string payload);
  asio::awaitable<Result<void>> close();
  /// Called for every control frame that `read` sees, with its payload (valid for the call); an
  /// empty callback removes the one set.
  void on_control(std::function<void(Control, std::string_view payload)> callback);
  /// Valid while this socket or one moved from it lives.
  Closer closer() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessery::web
