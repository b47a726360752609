#pragma once

#include "app_state.hpp"
#include "web/http.hpp"

#include <cstddef>
#include <memory>

namespace tessery::web {

/// A browser serves whole NBD replies as single messages: room for the largest NBD request.
inline constexpr std::size_t kNbdMessageMax = 64 * 1024 * 1024;

/// GET /api/ws/msd/nbd: accepts the upgrade and runs the bridge on the socket.
asio::awaitable<Result<Response>> upgrade_nbd_websocket(std::shared_ptr<AppState> state);

/// Joins the browser (the NBD server) to the session's nbd-client: relays bytes both ways,
/// attaches the kernel device to the LUN once it has a size, and disconnects the storage when
/// either side ends.
asio::awaitable<void> run_nbd_bridge(WebSocket socket, std::shared_ptr<AppState> state);

}  // namespace tessery::web
