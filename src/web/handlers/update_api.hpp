#pragma once

#include "app_state.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET /api/update/overview, POST /api/update/upgrade and GET /api/update/status.
void register_update_routes(Routes& routes, std::shared_ptr<AppState> state);

}  // namespace tessery::web::handlers
