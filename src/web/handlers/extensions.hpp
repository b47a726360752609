#pragma once

#include "app_state.hpp"
#include "web/routes.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessery::web::handlers {

/// The companion-program routes: list, state, start, stop, logs and the three settings PATCHes.
void register_extension_routes(Routes& routes, std::shared_ptr<AppState> state);

/// The `lines` query: absent 100, at most 500; nullopt-free error text when it does not read as
/// one unsigned number or is given twice.
std::expected<std::size_t, std::string> log_line_count(std::string_view query);

}  // namespace tessery::web::handlers
