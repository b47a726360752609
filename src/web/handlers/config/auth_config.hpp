#pragma once

#include "app_state.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET and PATCH /api/config/auth (the multiple-sessions switch) and /api/config/redfish (the
/// Redfish switch). Saved only: the session policy applies from the next login, the Redfish
/// switch from the next start.
void register_auth_config_routes(Routes& routes, std::shared_ptr<AppState> state);

}  // namespace tessery::web::handlers
