#pragma once

#include "app_state.hpp"
#include "utils/blocking_pool.hpp"
#include "web/event_websocket.hpp"
#include "web/handlers/stream/stream_control.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web {

/// What the routes need. Each area adds its routes to the table through its own register
/// function, called from `register_app_routes`.
struct AppRouteServices {
  EventWebSocketServices events;
  utils::BlockingPool* blocking = nullptr;  // outlives the router
  /// May be empty when the table is only listed: handlers touch it only when they run.
  std::shared_ptr<AppState> state;
  /// The stream routes' view of the streamer; empty when the table is only listed.
  std::shared_ptr<handlers::StreamControl> stream_control;
};

/// Every route of the program. A handler may only touch its services when it runs, never while
/// it is registered, so the route table can be listed with empty services.
void register_app_routes(Routes& routes, const AppRouteServices& services);

/// The router of the program over `register_app_routes`.
std::shared_ptr<const Router> build_api_router(const AppRouteServices& services, RouterLayers layers);

}  // namespace tessery::web
