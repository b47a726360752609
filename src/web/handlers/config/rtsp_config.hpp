#pragma once

#include "app_state.hpp"
#include "web/handlers/config/apply_guard.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET and PATCH /api/config/rtsp, GET /api/config/rtsp/status, POST /api/config/rtsp/start and
/// /stop; the changing ones hold the "rtsp" apply guard.
void register_rtsp_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                                 std::shared_ptr<config::ApplyGuards> guards);

/// Brings the service in the slot in line with `next`: stopped and dropped when disabled, built
/// or restarted when enabled (always with `force`, else when a served setting changed).
asio::awaitable<Result<>> apply_rtsp_config(std::shared_ptr<AppState> state,
                                            tessery::config::RtspConfig old,
                                            tessery::config::RtspConfig next, bool force);

}  // namespace tessery::web::handlers
