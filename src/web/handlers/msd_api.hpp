#pragma once

#include "app_state.hpp"
#include "utils/blocking_pool.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// The virtual-media routes: status, connect and disconnect, the image store and the Ventoy
/// drive with its files.
void register_msd_routes(Routes& routes, std::shared_ptr<AppState> state, utils::BlockingPool* blocking);

}  // namespace tessery::web::handlers
