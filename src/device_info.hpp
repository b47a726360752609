#pragma once

#include "app_state.hpp"
#include "system_event.hpp"

#include <functional>

namespace tessery {

/// Gathers the state of every service into one snapshot. Cannot fail: what a service cannot
/// report shows in the snapshot itself.
asio::awaitable<DeviceInfo> collect_device_info(std::shared_ptr<const AppState> state);

/// Builds the snapshot and offers it to the state's device-info watch, which keeps it only while
/// an event-socket client listens.
asio::awaitable<void> publish_device_info(std::shared_ptr<const AppState> state);

/// For one event-socket client that subscribed to the snapshot: a freshly built snapshot first,
/// then every newer one offered to the watch, until `sink` reports the client gone or the watch
/// ends.
asio::awaitable<void> send_device_info_snapshot(
    std::shared_ptr<const AppState> state,
    std::function<asio::awaitable<bool>(SystemEvent)> sink);

}  // namespace tessery
