#pragma once

#include "app_state.hpp"
#include "utils/blocking_pool.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET /api/info: version, platform, capabilities and the board's own state.
void register_system_info_routes(Routes& routes, std::shared_ptr<AppState> state,
                                 utils::BlockingPool* blocking);

}  // namespace tessery::web::handlers
