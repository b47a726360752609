#pragma once

#include "app_state.hpp"
#include "utils/blocking_pool.hpp"
#include "web/handlers/config/apply_guard.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET and PATCH /api/config/msd; the apply step rebuilds the gadget and the MSD controller.
void register_msd_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                                std::shared_ptr<config::ApplyGuards> guards, utils::BlockingPool* blocking);

}  // namespace tessery::web::handlers
