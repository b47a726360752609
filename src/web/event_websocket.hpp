#pragma once

#include "event_bus.hpp"
#include "system_event.hpp"
#include "utils/throttle.hpp"
#include "web/routes.hpp"
#include "web/websocket.hpp"

#include <functional>
#include <memory>

namespace tessery::web {

/// Puts one event into a client's outgoing queue; false once the client has gone.
using EventSink = std::function<asio::awaitable<bool>(SystemEvent)>;

/// Hook for the device-info snapshot: sends a freshly built `system.device_info` event and then
/// every newer one through the sink, until the sink reports the client gone or no snapshot
/// comes any more. Empty until the application state exists.
using DeviceInfoSnapshotTask = std::function<asio::awaitable<void>(EventSink)>;

struct EventWebSocketServices {
  std::shared_ptr<const EventBus> bus;
  DeviceInfoSnapshotTask send_device_info_snapshot;
  /// Items a client may have waiting; a client that falls further behind misses events and is
  /// told so by a lag notice.
  std::size_t queue_capacity = 256;
  /// Shared by every event socket, so that a client flooding it with messages logs about them
  /// once a second in all; made by the registration when not given.
  std::shared_ptr<utils::LogThrottler> log_throttle;
};

/// Registers "/api/ws" (any method; only a valid upgrade reaches the socket).
void register_event_websocket(Routes& routes, EventWebSocketServices services);

/// Serves one event WebSocket until it closes or a send fails.
asio::awaitable<void> run_event_websocket(WebSocket socket, EventWebSocketServices services);

}  // namespace tessery::web
