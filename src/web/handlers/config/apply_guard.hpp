#pragma once

#include "app_state.hpp"
#include "error.hpp"
#include "utils/semaphore.hpp"

#include <string_view>

namespace tessery::web::handlers::config {

/// The application's operation locks, taken only by try-lock.
using ApplyGuards = tessery::OperationLocks;

/// The held guard, or ServiceUnavailable "<area> configuration is already applying".
Result<utils::AsyncMutex::Guard> take_apply_guard(utils::AsyncMutex& guard, std::string_view area);

}  // namespace tessery::web::handlers::config
