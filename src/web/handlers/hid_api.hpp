#pragma once

#include "app_state.hpp"
#include "utils/blocking_pool.hpp"
#include "web/routes.hpp"
#include "web/websocket.hpp"

#include <memory>

namespace tessery::hid {
class HidController;
}
namespace tessery::utils {
class LogThrottler;
}

namespace tessery::web::handlers {

/// GET /api/hid/status, POST /api/hid/reset, GET /api/hid/otg/self-check and the /api/ws/hid
/// socket. The self-check reads sysfs on `blocking`, which outlives the router.
void register_hid_routes(Routes& routes, std::shared_ptr<AppState> state,
                         utils::BlockingPool* blocking);

/// Serves one HID socket until it closes; whatever ends it, every key and button is released.
asio::awaitable<void> run_hid_websocket(WebSocket socket,
                                        std::shared_ptr<hid::HidController> controller,
                                        std::shared_ptr<utils::LogThrottler> throttle);

}  // namespace tessery::web::handlers
