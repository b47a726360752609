#pragma once

#include "app_state.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET /api/health (public) and POST /api/system/restart.
void register_system_routes(Routes& routes, std::shared_ptr<AppState> state);

}  // namespace tessery::web::handlers
