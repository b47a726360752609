#pragma once

#include "app_state.hpp"
#include "utils/blocking_pool.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET /api/atx/status, POST /api/atx/power, POST /api/atx/wol, GET /api/atx/wol/history.
void register_atx_routes(Routes& routes, std::shared_ptr<AppState> state,
                         utils::BlockingPool* blocking);

/// The limit of GET /api/atx/wol/history from its query: 5 when absent, clamped to 1..50; an
/// error text when `limit` repeats or is not an unsigned integer.
std::expected<std::int64_t, std::string> wol_history_limit(std::string_view query);

}  // namespace tessery::web::handlers
