#pragma once

#include "app_state.hpp"
#include "atx/config_update.hpp"
#include "web/handlers/config/apply_guard.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// Checks the update, takes the "atx" guard, stores the merged section and brings the running
/// controller in line with it. The stored section, or the error the PATCH answers.
asio::awaitable<Result<tessery::config::AtxConfig>> apply_atx_config(
    std::shared_ptr<AppState> state, std::shared_ptr<config::ApplyGuards> guards,
    atx::AtxConfigUpdate update);

/// GET and PATCH /api/config/atx.
void register_atx_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                                std::shared_ptr<config::ApplyGuards> guards);

}  // namespace tessery::web::handlers
