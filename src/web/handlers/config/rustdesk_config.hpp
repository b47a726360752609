#pragma once

#include "app_state.hpp"
#include "config/sections.hpp"
#include "web/handlers/config/apply_guard.hpp"
#include "web/routes.hpp"

#include <memory>
#include <string>

namespace tessery::web::handlers {

/// Brings the RustDesk service in line with `next`: stopped when disabled, started, or restarted
/// when the server, the device id or the password changed (or `force`), which also ends every
/// open peer session. Keys the service generated are stored.
asio::awaitable<Result<void>> apply_rustdesk_config(std::shared_ptr<AppState> state,
                                                    tessery::config::RustDeskConfig old,
                                                    tessery::config::RustDeskConfig next,
                                                    bool force = false);

/// The section without its secrets.
std::string rustdesk_config_view(const tessery::config::RustDeskConfig& section);

/// GET/PATCH /api/config/rustdesk, its status and password, start, stop and the regeneration of
/// the password and the device id.
void register_rustdesk_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                                     std::shared_ptr<config::ApplyGuards> guards);

}  // namespace tessery::web::handlers
