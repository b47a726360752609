/*
 * Forwards socket operations to the `Impl` behind the handle, which hides the Beast stream type
 * from callers. The `WebSocket` holds the strong reference and each `Closer` a weak one, so a
 * `Closer` does not keep a connection alive between calls. A moved-from socket has no `Impl` and
 * must not be used for I/O.
 */
#include "web/websocket.hpp"

#include "web/websocket_stream.hpp"

namespace tessery::web {

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<Result<std::optional<WebSocket::Message>>> WebSocket::read() {
  return impl_->read();
}

asio::awaitable<Result<void>> WebSocket::write_text(std::string text) {
  // Awaited here rather than returned, so that `text` stays in this coroutine's frame until the
  // write ends.
  auto result = co_await impl_->write(true, asio::buffer(text));
  co_return result;
}

asio::awaitable<Result<void>> WebSocket::write_binary(std::span<const std::byte> data) {
  // Only a view is passed on: the caller must keep `data` alive until the write completes.
  return impl_->write(false, asio::buffer(data.data(), data.size()));
}

asio::awaitable<Result<void>> WebSocket::ping() { return impl_->ping(); }
asio::awaitable<Result<void>> WebSocket::send_control(Control kind, std::string payload) {
  return impl_->send_control(kind, std::move(payload));
}
asio::awaitable<Result<void>> WebSocket::close() { return impl_->close(); }
void WebSocket::on_control(std::function<void(Control, std::string_view)> callback) {
  impl_->on_control(std::move(callback));
}

WebSocket::Closer WebSocket::closer() const {
  Closer closer;
  closer.impl_ = impl_;
  return closer;
}

asio::awaitable<void> WebSocket::Closer::close(std::uint16_t code, std::string reason) const {
  // Held for the handshake: the serving task may drop its socket meanwhile.
  auto impl = impl_.lock();
  if (!impl) co_return;
  auto closed = co_await impl->close_with(code, std::move(reason));
  (void)closed;  // a failed close leaves the connection failed, which ends it as well
}

void WebSocket::Closer::abort() const {
  if (auto impl = impl_.lock()) impl->abort();
}

}  // namespace tessery::web
