#pragma once

#include "event_bus.hpp"
#include "utils/task_group.hpp"

#include <chrono>
#include <functional>

namespace tessery {

/// Rebuilds the device-info snapshot from all services and offers it to its watch.
using SnapshotPublisher = std::function<asio::awaitable<void>()>;

inline constexpr std::chrono::milliseconds kDeviceInfoDebounce{100};

/// Republishes the snapshot when the stream state, the applied stream configuration or the mode
/// changes, or when a service marks the snapshot dirty: at most once per `debounce`, and a first
/// trigger after a quiet period at once. The tasks belong to `tasks`.
void spawn_device_info_broadcaster(const EventBus& bus, SnapshotPublisher publish,
                                   utils::TaskGroup& tasks, asio::any_io_executor executor,
                                   std::chrono::milliseconds debounce = kDeviceInfoDebounce);

}  // namespace tessery
