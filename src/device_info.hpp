#pragma once

#include "app_state.hpp"
#include "system_event.hpp"

namespace tessery {

/// Gathers the state of every service into one snapshot. Cannot fail: what a service cannot
/// report shows in the snapshot itself.
asio::awaitable<DeviceInfo> collect_device_info(std::shared_ptr<const AppState> state);

/// Builds the snapshot and offers it to the state's device-info watch, which keeps it only while
/// an event-socket client listens.
asio::awaitable<void> publish_device_info(std::shared_ptr<const AppState> state);

}  // namespace tessery
