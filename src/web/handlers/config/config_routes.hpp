#pragma once

#include "app_state.hpp"
#include "config/app_config.hpp"
#include "utils/blocking_pool.hpp"
#include "web/routes.hpp"

#include <memory>
#include <string>

namespace tessery::web::handlers {

/// GET /api/config and the section routes that exist: GET and PATCH /api/config/hid. The apply
/// guards of the section updates are made here, one set per route table.
void register_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                            utils::BlockingPool* blocking = nullptr);

/// The answer of GET /api/config: every section, secrets left out.
std::string all_config_json(const tessery::config::AppConfig& config);

}  // namespace tessery::web::handlers
