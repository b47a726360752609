/*
 * Opens a client WebSocket over a unix socket in two steps, connect and then HTTP upgrade, and
 * wraps the stream as a `WebSocket`. A failure in either step is returned with its stage, not
 * thrown.
 */
#include "web/unix_websocket.hpp"

#include "utils/cloexec.hpp"
#include "web/websocket_stream.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

namespace tessery::web {

asio::awaitable<std::expected<WebSocket, UnixWebSocketError>> connect_unix_websocket(
    std::string path, std::string target, std::string subprotocol) {
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  using Socket = asio::local::stream_protocol::socket;
  using Error = UnixWebSocketError;

  auto executor = co_await asio::this_coro::executor;
  Socket socket{executor};
  asio::local::stream_protocol::endpoint endpoint{path};
  auto [cec] = co_await utils::connect_cloexec(socket, endpoint);
  if (cec) co_return std::unexpected(Error{Error::Stage::connect, cec.message()});

  ws::stream<Socket> stream{std::move(socket)};
  // Beast's suggested client settings limit how long the handshake may take, so a silent server
  // cannot hold the caller forever.
  stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
  stream.set_option(ws::stream_base::decorator([subprotocol](ws::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, subprotocol);
  }));
  ws::response_type answer;
  // A unix socket has no host name, but the upgrade request needs a Host header.
  auto [hec] = co_await stream.async_handshake(answer, "localhost", target, utils::use_tuple);
  if (hec) co_return std::unexpected(Error{Error::Stage::handshake, hec.message()});
  // A server may accept the upgrade and leave the subprotocol out; the field then reads as empty
  // and fails this comparison.
  if (answer[beast::http::field::sec_websocket_protocol] != subprotocol)
    co_return std::unexpected(Error{Error::Stage::handshake, "subprotocol mismatch"});
  co_return WebSocket{std::make_unique<WebSocketStream<Socket>>(std::move(stream))};
}

}  // namespace tessery::web
