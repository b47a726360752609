#pragma once

#include "app_state.hpp"
#include "web/handlers/config/apply_guard.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET and PATCH /api/config/audio; the PATCH holds the "audio" apply guard.
void register_audio_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                                  std::shared_ptr<config::ApplyGuards> guards);

}  // namespace tessery::web::handlers
