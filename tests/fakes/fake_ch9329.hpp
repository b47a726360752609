#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tessery::test {

/// A small CH9329 on the far end of a pty pair: it reads command frames, records them and
/// answers as the chip does (command|0x80 with status 0, or command|0xC0 with an error status;
/// GET_INFO answers version, USB state and LEDs).
class FakeCh9329 {
 public:
  struct Frame {
    std::uint8_t command;
    std::vector<std::uint8_t> data;
    friend bool operator==(const Frame&, const Frame&) = default;
  };

  FakeCh9329();
  ~FakeCh9329();
  FakeCh9329(const FakeCh9329&) = delete;
  FakeCh9329& operator=(const FakeCh9329&) = delete;

  /// The serial port the back-end opens.
  std::filesystem::path port() const;

  /// Every frame except GET_INFO polls, in arrival order.
  std::vector<Frame> frames() const;
  /// Waits until at least `n` frames arrived.
  bool wait_frames(std::size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;
  void clear();

  void set_silent(bool silent) { silent_ = silent; }  // no answers at all
  void fail_command(std::uint8_t command);            // answers command|0xC0
  void set_leds(std::uint8_t bits) { leds_ = bits; }  // bit 0 num, 1 caps, 2 scroll
  std::size_t info_requests() const { return info_requests_; }
  std::size_t bad_frames() const { return bad_frames_; }

 private:
  void run(std::stop_token stop);
  void answer(std::uint8_t command, std::vector<std::uint8_t> data);

  int master_ = -1;
  int slave_ = -1;
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::set<std::uint8_t> failing_;
  std::atomic<bool> silent_{false};
  std::atomic<std::uint8_t> leds_{0};
  std::atomic<std::size_t> info_requests_{0};
  std::atomic<std::size_t> bad_frames_{0};
  std::jthread thread_;
};

}  // namespace tessery::test
