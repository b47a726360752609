#pragma once

#include "app_state.hpp"
#include "web/handlers/config/apply_guard.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET and PATCH /api/config/video and /api/config/stream; each PATCH holds its area's guard.
void register_av_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                               std::shared_ptr<config::ApplyGuards> guards);

/// The stream section as GET /api/config/stream answers it (no TURN password).
std::string stream_section_json(const tessery::config::StreamConfig& stream);

}  // namespace tessery::web::handlers
