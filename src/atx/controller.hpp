#pragma once

#include "atx/executor.hpp"
#include "atx/led_sensor.hpp"
#include "config/sections.hpp"
#include "utils/rwlock.hpp"
#include "utils/throttle.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessery::atx {

enum class AtxAction { short_press, long_press, reset };
enum class PowerStatus { on, off, unknown };

/// How long each action holds its button.
std::chrono::milliseconds press_length(AtxAction action);
std::string_view power_status_text(PowerStatus status);

struct AtxStatus {
  bool available = false;
  bool power_executor = false;
  bool reset_executor = false;
  /// At least one executor whose back-end did initialise.
  bool initialized = false;
  bool led_supported = false;
  PowerStatus power = PowerStatus::unknown;

  /// "power: yes, reset: no", or "none" without executors.
  std::string backend() const;
  /// GET /api/atx/status: available, backend, initialized, power_status, led_supported.
  std::string to_json() const;
};

/// The power-control service: the power and reset executors and the LED sensor. Presses and
/// status reads share the inner read lock (two presses may run at once); init, reload and
/// shutdown take the write lock and so wait for running presses.
class AtxController {
 public:
  AtxController(config::AtxConfig config, AtxEnv env);
  ~AtxController();
  AtxController(const AtxController&) = delete;
  AtxController& operator=(const AtxController&) = delete;

  /// A part that fails is logged and leaves its slot empty or uninitialised; the others still
  /// start. The error names every part that failed ("Reset button: ...; Power LED: ...").
  asio::awaitable<Result<void>> init();
  asio::awaitable<Result<void>> reload(config::AtxConfig config);
  asio::awaitable<void> shutdown();

  /// Holds the button for the action's press length; the answer comes after the release.
  asio::awaitable<Result<void>> execute_action(AtxAction action);
  asio::awaitable<AtxStatus> status();
  /// The LED state, unknown without a sensor or when the read fails.
  asio::awaitable<PowerStatus> read_power_led();

 private:
  struct Inner {
    config::AtxConfig config;
    std::unique_ptr<AtxKeyExecutor> power;
    std::unique_ptr<AtxKeyExecutor> reset;
    std::shared_ptr<LedSensor> led;
  };

  static asio::awaitable<Result<void>> build_components(Inner& inner, AtxEnv env);
  static asio::awaitable<void> stop_components(Inner& inner, AtxEnv env);
  asio::awaitable<PowerStatus> read_led(const Inner& inner);

  const AtxEnv env_;
  // The LED is read every second: a line that keeps failing warns once a minute, not each time.
  utils::LogThrottler led_failures_{std::chrono::minutes(1)};
  utils::AsyncRwLock<Inner> inner_;
};

/// The application's controller slot: empty until ATX is enabled. Taken before the
/// controller's own lock.
struct AtxSlot {
  AtxEnv env;
  /// Called after the controller was (re)built or the LED changed: the device-info snapshot.
  std::function<void()> changed;
  utils::AsyncRwLock<std::shared_ptr<AtxController>> controller;
  /// The power state the last device-info snapshot carried (-1: none yet). A snapshot may catch
  /// a state the LED watch never saw; the watch compares with this too, so no client keeps it.
  std::atomic<int> reported{-1};
};

/// The plain calls of the API and Redfish. Without a controller: Internal "ATX controller not
/// initialized" (status: the "none" answer).
asio::awaitable<Result<void>> execute_atx_action(std::shared_ptr<AtxSlot> slot, AtxAction action);
asio::awaitable<AtxStatus> collect_atx_info(std::shared_ptr<AtxSlot> slot);

/// Start-up: builds and initialises the controller when ATX is enabled.
asio::awaitable<void> start_atx(std::shared_ptr<AtxSlot> slot, config::AtxConfig config);
/// Shutdown: power executor, reset executor, then the LED sensor.
asio::awaitable<void> stop_atx(std::shared_ptr<AtxSlot> slot);
/// Reads the LED every `interval` and calls `slot->changed` when its state flips or differs from
/// the one last reported; runs until cancelled.
asio::awaitable<void> watch_power_led(std::shared_ptr<AtxSlot> slot,
                                      std::chrono::milliseconds interval);

}  // namespace tessery::atx
