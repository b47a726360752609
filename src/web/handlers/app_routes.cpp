#include "web/handlers/app_routes.hpp"

#include "web/handlers/account.hpp"
#include "web/handlers/auth.hpp"
#include "web/handlers/config/config_routes.hpp"
#include "web/handlers/hid_api.hpp"
#include "web/handlers/setup.hpp"
#include "web/handlers/system.hpp"
#include "web/static_files.hpp"

namespace tessery::web {

void register_app_routes(Routes& routes, const AppRouteServices& services) {
  register_event_websocket(routes, services.events);
  handlers::register_system_routes(routes, services.state);
  handlers::register_auth_routes(routes, services.state);
  handlers::register_account_routes(routes, services.state);
  handlers::register_setup_routes(routes, services.state);
  handlers::register_config_routes(routes, services.state);
  handlers::register_hid_routes(routes, services.state, services.blocking);
  // The front-end comes last: its catch-all takes every GET that no other route takes.
  register_frontend_routes(routes, *services.blocking);
}

std::shared_ptr<const Router> build_api_router(const AppRouteServices& services, RouterLayers layers) {
  Routes routes;
  register_app_routes(routes, services);
  return Router::build(std::move(routes), std::move(layers));
}

}  // namespace tessery::web
