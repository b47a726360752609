#pragma once

#include "hid/backend.hpp"
#include "hid/unique_fd.hpp"
#include "otg/gadget.hpp"
#include "utils/watch.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>

namespace tessery::hid {

using OtgHidPaths = otg::HidDevicePaths;

struct OtgBackendConfig {
  OtgHidPaths paths;
  std::optional<std::string> udc;  // empty: the first listed UDC
  bool keyboard_leds = false;
  std::filesystem::path udc_class = "/sys/class/udc";
  std::chrono::milliseconds write_timeout{20};
  std::chrono::milliseconds node_wait{2000};
  std::chrono::milliseconds monitor_interval{500};
};

/// Drives the target through the gadget's /dev/hidg* nodes. No write waits longer than
/// `write_timeout` for a node: a host that stops reading makes reports drop, never blocks.
/// A dropped keyboard report is written again with the latest state once the node accepts
/// data, so a lost key-up cannot leave a key held.
class OtgBackend final : public HidBackend {
 public:
  explicit OtgBackend(OtgBackendConfig config);
  ~OtgBackend() override;
  OtgBackend(const OtgBackend&) = delete;
  OtgBackend& operator=(const OtgBackend&) = delete;

  Result<void> init() override;
  Result<void> send_keyboard(KeyboardEvent event) override;
  Result<void> send_mouse(MouseEvent event) override;
  Result<void> send_consumer(ConsumerEvent event) override;
  Result<void> reset() override;
  Result<void> shutdown() override;
  HidBackendStatus status() const override;
  StatusReceiver subscribe_status() const override;
  void set_screen_resolution(std::uint32_t width, std::uint32_t height) override;

 private:
  enum Index : std::size_t { keyboard = 0, mouse_rel = 1, mouse_abs = 2, consumer = 3 };
  struct Device {
    std::optional<std::filesystem::path> path;
    std::mutex mutex;  // held across the wait and the write, so a reopen never races a write
    UniqueFd fd;
  };
  struct Report {
    std::array<std::uint8_t, 8> bytes{};
    std::size_t size = 0;
  };

  Result<void> write_report(Index index, Report report, bool release_consumer = false);
  /// `retry`: a re-send of a dropped report, which is not counted as another drop.
  Result<void> write_keyboard(std::chrono::milliseconds timeout, bool retry = false);
  Result<void> write_locked(Index index, Device& device, Report report,
                            std::chrono::milliseconds timeout, bool release_consumer, bool retry);
  Result<void> ensure_open_locked(Index index, Device& device);
  Result<void> classify_write_error(Index index, Device& device, int error);
  Result<void> write_mouse_rel(std::uint8_t buttons, int dx, int dy, std::int8_t wheel);
  Result<void> write_mouse_abs(int x, int y);
  void note_keyboard_dropped();

  void mark_online();
  void record_error(std::string message, std::string code);
  void notify();
  bool is_udc_configured() const;
  void start_monitor();
  void stop_monitor();
  void run_monitor(std::stop_token stop);

  // given
  const OtgBackendConfig config_;
  // owned
  std::array<Device, 4> devices_;
  mutable std::shared_mutex udc_mutex_;
  mutable std::optional<std::string> udc_;
  mutable std::shared_mutex led_mutex_;
  LedState led_state_;
  utils::WatchSender<std::uint64_t> status_tx_{0};
  std::atomic<std::uint64_t> status_version_{0};
  std::mutex monitor_mutex_;
  std::jthread monitor_;
  UniqueFd monitor_wake_;  // eventfd: ends the monitor's poll at once on stop
  mutable std::mutex resolution_mutex_;
  std::optional<ScreenResolution> screen_resolution_;
  mutable std::shared_mutex error_mutex_;
  std::optional<std::pair<std::string, std::string>> last_error_;
  std::atomic<bool> has_error_{false};
  std::mutex report_mutex_;
  std::array<std::uint8_t, 8> keyboard_report_{};  // modifiers, reserved, six key slots
  std::atomic<std::uint8_t> mouse_buttons_{0};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> online_{false};
  std::atomic<bool> keyboard_dropped_{false};  // the last keyboard report did not reach the node
  std::atomic<std::uint8_t> dropped_reports_{0};
  std::mutex warn_mutex_;
  std::chrono::steady_clock::time_point last_warning_{};
};

/// Sets every slot holding `usage` to 0, then orders the six slots from the highest usage down,
/// so empty slots come last.
void release_key_from_report(std::span<std::uint8_t, 6> slots, std::uint8_t usage);

/// Applies one key event to an 8-byte boot keyboard report (modifiers, reserved, six slots).
void apply_key_event(std::array<std::uint8_t, 8>& report, const KeyboardEvent& event);

}  // namespace tessery::hid
