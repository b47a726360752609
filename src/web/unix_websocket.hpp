#pragma once

#include "utils/asio.hpp"
#include "web/websocket.hpp"

#include <expected>
#include <string>

namespace tessery::web {

struct UnixWebSocketError {
  enum class Stage { connect, handshake } stage;
  std::string text;
};

/// A client WebSocket to `target` on the local server listening at the unix socket `path`, with
/// `subprotocol` asked for and required in the answer.
asio::awaitable<std::expected<WebSocket, UnixWebSocketError>> connect_unix_websocket(
    std::string path, std::string target, std::string subprotocol);

}  // namespace tessery::web
