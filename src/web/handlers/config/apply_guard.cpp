#include "web/handlers/config/apply_guard.hpp"

#include <fmt/format.h>

namespace tessery::web::handlers::config {

Result<utils::AsyncMutex::Guard> take_apply_guard(utils::AsyncMutex& guard, std::string_view area) {
  auto held = guard.try_lock();
  if (!held)
    return fail(AppError::service_unavailable(fmt::format("{} configuration is already applying", area)));
  return held;
}

}  // namespace tessery::web::handlers::config
