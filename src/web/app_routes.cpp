#include "web/app_routes.hpp"

#include "web/static_files.hpp"

namespace tessery::web {

void register_app_routes(Routes& routes, const AppRouteServices& services) {
  register_event_websocket(routes, services.events);
  // The front-end comes last: its catch-all takes every GET that no other route takes.
  register_frontend_routes(routes, *services.blocking);
}

std::shared_ptr<const Router> build_api_router(const AppRouteServices& services, RouterLayers layers) {
  Routes routes;
  register_app_routes(routes, services);
  return Router::build(std::move(routes), std::move(layers));
}

}  // namespace tessery::web
