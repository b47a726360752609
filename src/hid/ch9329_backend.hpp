#pragma once

#include "hid/backend.hpp"
#include "hid/unique_fd.hpp"
#include "utils/watch.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tessery::hid {

struct Ch9329Config {
  std::string port;
  std::uint32_t baudrate = 9600;
  std::chrono::milliseconds init_timeout{3000};
  std::chrono::milliseconds answer_timeout{500};  // one command frame to its answer
  std::chrono::milliseconds info_interval{2000};  // idle chip-information poll (LEDs, USB)
  std::chrono::milliseconds reconnect_interval{1000};
};

/// A CH9329 frame: 57 AB, address, command, length (at most 64), data, 8-bit sum of all before.
std::vector<std::uint8_t> ch9329_frame(std::uint8_t command, std::span<const std::uint8_t> data,
                                       std::uint8_t address = 0);

/// The chip's answer to `command` at the front of the bytes read so far, taken out of `in`: noise
/// before a frame header, frames with a bad checksum and answers to other commands are dropped.
/// Nullopt while no complete answer has arrived.
std::optional<Result<std::vector<std::uint8_t>>> ch9329_take_answer(std::vector<std::uint8_t>& in,
                                                                   std::uint8_t command);

/// The chip's answers as the worker reads them back from GET_INFO.
struct Ch9329Info {
  std::uint8_t version = 0;
  bool usb_connected = false;
  LedState leds;
};

/// Drives a CH9329 serial-to-USB-HID chip. The serial port belongs to the "ch9329-worker" thread;
/// operations hand it one command each and wait for the chip's answer.
class Ch9329Backend final : public HidBackend {
 public:
  explicit Ch9329Backend(Ch9329Config config);
  ~Ch9329Backend() override;
  Ch9329Backend(const Ch9329Backend&) = delete;
  Ch9329Backend& operator=(const Ch9329Backend&) = delete;

  Result<void> init() override;
  Result<void> send_keyboard(KeyboardEvent event) override;
  Result<void> send_mouse(MouseEvent event) override;
  Result<void> reset() override;
  Result<void> shutdown() override;
  HidBackendStatus status() const override;
  StatusReceiver subscribe_status() const override;
  void set_screen_resolution(std::uint32_t width, std::uint32_t height) override;

  /// Hands one command to the worker and waits for its result.
  Result<void> submit(std::uint8_t command, std::vector<std::uint8_t> payload);

 private:
  struct Command {
    std::uint8_t command;
    std::vector<std::uint8_t> payload;
    std::promise<Result<void>> done;
  };
  struct Connection {
    bool initialized = false;
    bool online = false;
    std::optional<std::pair<std::string, std::string>> error;  // text, code
  };

  void run_worker(std::stop_token stop, std::shared_ptr<std::promise<Result<Ch9329Info>>> ready);
  Result<UniqueFd> open_port() const;
  Result<std::vector<std::uint8_t>> transact(int fd, std::uint8_t command,
                                             std::span<const std::uint8_t> data);
  Result<Ch9329Info> read_info(int fd);
  void set_connection(bool online, std::optional<std::pair<std::string, std::string>> error);
  void stop_worker();
  void notify();
  Result<void> send_mouse_buttons(std::int8_t wheel);
  Result<void> send_absolute(std::uint8_t buttons, std::uint16_t x, std::uint16_t y,
                             std::int8_t wheel);
  Result<void> send_relative(std::uint8_t buttons, std::int8_t dx, std::int8_t dy,
                             std::int8_t wheel);

  // given
  const Ch9329Config config_;
  // owned
  mutable std::shared_mutex connection_mutex_;
  Connection connection_;
  mutable std::shared_mutex led_mutex_;
  LedState leds_;
  mutable std::mutex resolution_mutex_;
  ScreenResolution screen_resolution_{1920, 1080};
  utils::WatchSender<std::uint64_t> status_tx_{0};
  std::atomic<std::uint64_t> status_version_{0};
  std::mutex queue_mutex_;
  std::condition_variable_any queue_cv_;
  std::deque<Command> queue_;
  bool accepting_ = false;  // guarded by queue_mutex_
  std::jthread worker_;
  std::mutex report_mutex_;
  std::array<std::uint8_t, 8> keyboard_report_{};
  std::atomic<std::uint8_t> buttons_{0};
  std::atomic<std::uint16_t> last_x_{0};
  std::atomic<std::uint16_t> last_y_{0};
  std::atomic<bool> relative_{false};
};

}  // namespace tessery::hid
