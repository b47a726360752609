#pragma once

#include "error.hpp"
#include "utils/semaphore.hpp"

#include <string_view>

namespace tessery::web::handlers::config {

/// One lock per apply area, taken only by try-lock: a second update of the same area fails at
/// once instead of queueing behind the first. HID and MSD share "otg" (both rebuild the gadget).
struct ApplyGuards {
  utils::AsyncMutex video;
  utils::AsyncMutex stream;
  utils::AsyncMutex otg;
  utils::AsyncMutex audio;
  utils::AsyncMutex atx;
  utils::AsyncMutex rustdesk;
  utils::AsyncMutex rtsp;
};

/// The held guard, or ServiceUnavailable "<area> configuration is already applying".
Result<utils::AsyncMutex::Guard> take_apply_guard(utils::AsyncMutex& guard, std::string_view area);

}  // namespace tessery::web::handlers::config
