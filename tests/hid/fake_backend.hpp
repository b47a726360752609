#pragma once

#include "hid/backend.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tessery::hid::test {

/// A HID back-end that records what reaches it; operations can be held at a gate or fail.
class FakeBackend final : public HidBackend {
 public:
  Result<void> init() override {
    if (fail_init) return fail(AppError::internal("no device"));
    std::lock_guard lock{mutex_};
    status_.initialized = true;
    status_.online = true;
    return {};
  }
  Result<void> send_keyboard(KeyboardEvent e) override { return record(e); }
  Result<void> send_mouse(MouseEvent e) override { return record(e); }
  Result<void> send_consumer(ConsumerEvent e) override { return record(e); }
  Result<void> reset() override { return record(ResetEvent{}); }
  Result<void> shutdown() override {
    std::lock_guard lock{mutex_};
    shut_down = true;
    return {};
  }
  HidBackendStatus status() const override {
    std::lock_guard lock{mutex_};
    return status_;
  }
  StatusReceiver subscribe_status() const override { return tx_.subscribe(); }
  void set_screen_resolution(std::uint32_t w, std::uint32_t h) override {
    {
      std::lock_guard lock{mutex_};
      status_.screen_resolution = ScreenResolution{w, h};
    }
    tx_.send(++version_);
  }

  void set_leds(LedState leds) {
    {
      std::lock_guard lock{mutex_};
      status_.led_state = leds;
    }
    tx_.send(++version_);
  }
  /// While closed, every operation waits at the gate (one blocking-pool thread held).
  void close_gate() {
    std::lock_guard lock{mutex_};
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock{mutex_};
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  /// Blocks until an operation waits at the closed gate.
  void wait_for_blocked() {
    std::unique_lock lock{mutex_};
    cv_.wait(lock, [&] { return blocked_ > 0; });
  }
  std::vector<HidEvent> events() const {
    std::lock_guard lock{mutex_};
    return events_;
  }
  std::size_t event_count() const {
    std::lock_guard lock{mutex_};
    return events_.size();
  }

  bool fail_init = false;
  std::size_t fail_event = SIZE_MAX;  // index of the event that fails
  bool shut_down = false;

 private:
  Result<void> record(HidEvent e) {
    std::unique_lock lock{mutex_};
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return gate_open_; });
    --blocked_;
    events_.push_back(e);
    if (events_.size() - 1 == fail_event) return fail(AppError::internal("injected"));
    return {};
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  int blocked_ = 0;
  std::vector<HidEvent> events_;
  HidBackendStatus status_;
  utils::WatchSender<std::uint64_t> tx_{0};
  std::uint64_t version_ = 0;
};

}  // namespace tessery::hid::test
