#pragma once

#include "app_state.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::redfish {

/// Adds the Redfish tree: GET "/redfish" (the redirect, outside the guard) and every route
/// below "/redfish/", each behind the guard and with the "odata-version" header on every answer.
/// Called once while the server's router is built, when Redfish is enabled at that moment.
void register_redfish_routes(web::Routes& routes, std::shared_ptr<AppState> state);

}  // namespace tessery::redfish
