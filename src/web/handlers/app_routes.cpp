#include "web/handlers/app_routes.hpp"

#include "web/handlers/account.hpp"
#include "web/handlers/atx.hpp"
#include "web/handlers/audio_api.hpp"
#include "web/handlers/auth.hpp"
#include "web/handlers/config/config_routes.hpp"
#include "web/handlers/config/web_config.hpp"
#include "web/handlers/devices.hpp"
#include "web/handlers/extensions.hpp"
#include "web/handlers/hid_api.hpp"
#include "web/handlers/msd_api.hpp"
#include "web/handlers/inventory.hpp"
#include "web/handlers/setup.hpp"
#include "web/handlers/stream/stream_mode.hpp"
#include "web/handlers/stream/stream_routes.hpp"
#include "web/handlers/system.hpp"
#include "web/handlers/system_info.hpp"
#include "web/handlers/terminal.hpp"
#include "web/handlers/update_api.hpp"
#include "web/handlers/webrtc/webrtc_routes.hpp"
#include "redfish/routes/mod.hpp"
#include "web/static_files.hpp"

namespace tessery::web {
namespace {

asio::awaitable<Result<Response>> no_state() {
  co_return fail(AppError::service_unavailable("Application state not available"));
}

// Without the application state (a table that is only listed, or a start-up that did not hand
// it over) every handler answers an error instead of touching it.
void add_handlers(Routes& routes, const Routes& handlers, bool have_state) {
  for (const auto& e : handlers.entries()) {
    Handler handler = e.handler;
    if (!have_state) handler = [](Request) { return no_state(); };
    switch (e.method) {
      case MethodFilter::get:
        routes.get(e.path, std::move(handler), e.options);
        break;
      case MethodFilter::post:
        routes.post(e.path, std::move(handler), e.options);
        break;
      case MethodFilter::put:
        routes.put(e.path, std::move(handler), e.options);
        break;
      case MethodFilter::patch:
        routes.patch(e.path, std::move(handler), e.options);
        break;
      case MethodFilter::delete_:
        routes.del(e.path, std::move(handler), e.options);
        break;
      case MethodFilter::any:
        routes.any(e.path, std::move(handler), e.options);
        break;
    }
  }
}

}  // namespace

void register_app_routes(Routes& routes, const AppRouteServices& services) {
  register_event_websocket(routes, services.events);
  Routes api;
  handlers::register_system_routes(api, services.state);
  handlers::register_auth_routes(api, services.state);
  handlers::register_account_routes(api, services.state);
  handlers::register_setup_routes(api, services.state);
  handlers::register_config_routes(api, services.state, services.blocking);
  handlers::register_hid_routes(api, services.state, services.blocking);
  handlers::register_stream_routes(api, services.stream_control);
  handlers::register_msd_routes(api, services.state, services.blocking);
  handlers::register_stream_mode_routes(api, services.state, services.blocking);
  handlers::register_webrtc_routes(api, services.state);
  handlers::register_atx_routes(api, services.state, services.blocking);
  handlers::register_inventory_routes(api, services.state, services.blocking);
  handlers::register_device_routes(api, services.state, services.blocking);
  handlers::register_audio_routes(api, services.state);
  handlers::register_extension_routes(api, services.state);
  handlers::register_terminal_routes(api, services.state);
  handlers::register_update_routes(api, services.state);
  handlers::register_system_info_routes(api, services.state, services.blocking);
  handlers::register_web_config_routes(api, services.state, services.blocking);
  add_handlers(routes, api, services.state != nullptr);
  // Read once, while the router is built: a changed switch applies from the next start.
  if (services.state && services.state->config->get_app_config()->redfish.enabled)
    redfish::register_redfish_routes(routes, services.state);
  // The front-end comes last: its catch-all takes every GET that no other route takes.
  register_frontend_routes(routes, *services.blocking);
}

std::shared_ptr<const Router> build_api_router(const AppRouteServices& services,
                                               RouterLayers layers) {
  Routes routes;
  register_app_routes(routes, services);
  return Router::build(std::move(routes), std::move(layers));
}

}  // namespace tessery::web
