#pragma once

#include "atx/device_check.hpp"
#include "atx/gpio.hpp"
#include "atx/serial_port.hpp"
#include "config/sections.hpp"
#include "error.hpp"
#include "utils/asio.hpp"
#include "utils/blocking_pool.hpp"

#include <chrono>
#include <memory>

namespace tessery::atx {

/// What the ATX side needs of the platform. The defaults are the real devices.
struct AtxEnv {
  utils::BlockingPool* blocking = nullptr;  // outlives every controller
  GpioChipOpener open_chip = open_gpio_chip;
  DeviceCheck check_device = check_char_device;
  /// Pauses between attempts to release a button whose release failed.
  std::chrono::milliseconds release_retry_pause{10};
};

/// How often a failed release is tried again before the press is reported as failed.
inline constexpr int kReleaseAttempts = 3;

/// One button's device. Every call blocks (ioctl, tty write, sleep): the executor runs them on
/// the blocking pool. Each back-end serialises its own calls.
class KeyBackend {
 public:
  virtual ~KeyBackend() = default;
  virtual Result<void> init() = 0;
  /// Active for `duration`, then released. A release that still fails after its retries is an
  /// error: the button may still be held.
  virtual Result<void> pulse(std::chrono::nanoseconds duration) = 0;
  virtual Result<void> shutdown() = 0;
  virtual bool is_initialized() const = 0;
};

std::unique_ptr<KeyBackend> make_gpio_backend(config::AtxKeyConfig config, AtxEnv env);
std::unique_ptr<KeyBackend> make_usb_relay_backend(config::AtxKeyConfig config, AtxEnv env);
std::unique_ptr<KeyBackend> make_serial_relay_backend(config::AtxKeyConfig config,
                                                      std::shared_ptr<SerialPort> shared,
                                                      AtxEnv env);

/// The 9-byte feature report of a USB HID relay board and the 4-byte serial relay frame.
std::array<std::uint8_t, 9> usb_relay_report(std::uint8_t channel, bool on);
std::array<std::uint8_t, 4> serial_relay_frame(std::uint8_t channel, bool on);

/// The executor of one ATX button: its configuration and the back-end of its driver (none for
/// driver `none`).
class AtxKeyExecutor {
 public:
  AtxKeyExecutor(config::AtxKeyConfig config, std::unique_ptr<KeyBackend> backend, AtxEnv env);
  ~AtxKeyExecutor();

  /// Driver other than `none` and a device given.
  bool is_configured() const;
  bool has_backend() const { return backend_ != nullptr; }
  bool is_initialized() const;
  const config::AtxKeyConfig& config() const { return config_; }

  asio::awaitable<Result<void>> init();
  /// Runs on the blocking pool, so a 5 s press holds no I/O thread.
  asio::awaitable<Result<void>> pulse(std::chrono::nanoseconds duration);
  asio::awaitable<Result<void>> shutdown();

 private:
  config::AtxKeyConfig config_;
  std::shared_ptr<KeyBackend> backend_;  // shared with a pool job that may outlive an await
  AtxEnv env_;
};

/// The back-end of `config.driver`; a serial relay keeps `shared` when given.
std::unique_ptr<AtxKeyExecutor> build_atx_key_executor(const config::AtxKeyConfig& config,
                                                       std::shared_ptr<SerialPort> shared,
                                                       const AtxEnv& env);

/// The text of an error without its kind's prefix, for messages that nest it.
std::string reason_of(const AppError& error);

}  // namespace tessery::atx
