#pragma once

#include "config/sections.hpp"
#include "error.hpp"
#include "hid/backend.hpp"
#include "hid/types.hpp"
#include "system_event.hpp"
#include "utils/asio.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/channel.hpp"
#include "utils/rwlock.hpp"
#include "utils/task_group.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessery {
class EventBus;
}

namespace tessery::hid {

/// Which back-end to run: otg, ch9329 (with port and baud rate) or none.
struct BackendSpec {
  config::HidBackendKind kind = config::HidBackendKind::none;
  std::string ch9329_port;
  std::uint32_t ch9329_baudrate = 9600;
};
BackendSpec backend_spec_from_config(const config::HidConfig& hid);
/// "otg", "ch9329", "none".
const char* backend_kind_name(config::HidBackendKind kind);

/// The controller's view of the back-end, as the status route and the device-info snapshot show it.
struct HidRuntimeState {
  std::string backend;
  std::optional<std::string> device;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<ScreenResolution> screen_resolution;
  bool available = false;
  bool initialized = false;
  bool online = false;
  bool supports_absolute_mouse = false;
  bool keyboard_leds_enabled = false;
  LedState led_state;
  friend bool operator==(const HidRuntimeState&, const HidRuntimeState&) = default;
};
/// Before any back-end has reported: `available` unless the kind is none; CH9329 shows its port.
HidRuntimeState initial_hid_state(const BackendSpec& spec);

/// Builds (does not init) the back-end a spec names. The default one, from the gadget service,
/// is `make_backend_factory` (hid/factory.hpp); tests give their own.
using BackendFactory =
    std::function<asio::awaitable<Result<std::shared_ptr<HidBackend>>>(BackendSpec spec)>;

struct HidControllerOptions {
  std::size_t queue_capacity = 64;
  std::chrono::milliseconds send_timeout{30};
  /// A reset is never dropped for a full queue: it waits this long for room, then fails.
  std::chrono::milliseconds reset_timeout{2000};
};

/// The one way into the target: every producer's keyboard, mouse and consumer events go onto
/// one bounded queue, and one worker runs them on the back-end, in order, on the blocking pool.
class HidController {
 public:
  HidController(asio::any_io_executor executor, utils::BlockingPool& blocking, BackendSpec spec,
                BackendFactory factory, HidControllerOptions options = {});
  ~HidController();
  HidController(const HidController&) = delete;
  HidController& operator=(const HidController&) = delete;

  void set_event_bus(std::shared_ptr<const EventBus> bus);

  /// Builds and initialises the configured back-end and starts following its status. A failure
  /// leaves the controller without a back-end, its state "init_failed".
  asio::awaitable<Result<void>> init();
  /// Shuts the running back-end down, then builds and initialises `target`.
  asio::awaitable<Result<void>> reload(BackendSpec target);
  /// Stops the worker, shuts the back-end down and marks the state "HID backend stopped".
  asio::awaitable<void> shutdown();

  asio::awaitable<Result<void>> send_keyboard(KeyboardEvent event);
  /// Moves never wait: with a full queue the latest move waits in a single pending slot.
  asio::awaitable<Result<void>> send_mouse(MouseEvent event);
  asio::awaitable<Result<void>> send_consumer(ConsumerEvent event);
  /// Releases everything; succeeds at once without a back-end.
  asio::awaitable<Result<void>> reset();
  /// Waits at most the send time-out for room; a full queue drops the event with a warning.
  asio::awaitable<Result<void>> send_event(HidEvent event);
  Result<void> queue_mouse_move(MouseEvent event);

  bool backend_available() const;
  asio::awaitable<HidRuntimeState> runtime_state();
  /// The back-end currently installed (for the screen resolution and tests).
  asio::awaitable<std::shared_ptr<HidBackend>> backend();

 private:
  struct Core;
  /// Stamped when queued, so the pending move takes its place among the queued events.
  struct QueuedEvent {
    HidEvent event;
    std::uint64_t seq = 0;
  };
  static asio::awaitable<void> run_worker(std::shared_ptr<Core> core,
                                          utils::ChannelReceiver<QueuedEvent> events);
  static asio::awaitable<void> run_status_watcher(std::shared_ptr<Core> core,
                                                  std::weak_ptr<HidBackend> backend,
                                                  StatusReceiver changes);
  static asio::awaitable<void> process_event(std::shared_ptr<Core> core, HidEvent event);
  static asio::awaitable<void> refresh_state(std::shared_ptr<Core> core,
                                             std::shared_ptr<HidBackend> backend);
  static asio::awaitable<void> set_state(std::shared_ptr<Core> core, HidRuntimeState state);

  asio::any_io_executor executor_;
  std::shared_ptr<Core> core_;
  utils::TaskGroup worker_;
  utils::TaskGroup watcher_;
  utils::ChannelSender<QueuedEvent> events_;  // last: its end lets the worker finish
};

/// The `hid` section of the device-info snapshot.
asio::awaitable<DeviceInfo::Hid> collect_hid_info(HidController& controller);

}  // namespace tessery::hid
