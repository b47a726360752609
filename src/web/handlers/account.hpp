#pragma once

#include "app_state.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// POST /api/auth/password, POST /api/auth/username.
void register_account_routes(Routes& routes, std::shared_ptr<AppState> state);

}  // namespace tessery::web::handlers
