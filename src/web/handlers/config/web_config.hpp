#pragma once

#include "app_state.hpp"
#include "utils/blocking_pool.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET and PATCH /api/config/web: ports, listen addresses, HTTPS and a custom certificate. Saved
/// only: the server keeps its sockets and certificate until the next start.
void register_web_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                                utils::BlockingPool* blocking);

}  // namespace tessery::web::handlers
