/*
 * Presses an ATX button by holding a GPIO line or a relay channel active for a given time and then
 * releasing it. AtxKeyExecutor checks the configuration and hands the blocking calls to the pool;
 * the back-end chosen by build_atx_key_executor does the device work. init must succeed before
 * pulse, and shutdown gives the device back. The back-ends share the deadline sleep and the
 * release retries. Each holds its own mutex through a whole press, so a shutdown or second press
 * on the same button waits for the release.
 */
#include "atx/executor.hpp"

#include "utils/log.hpp"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace tessery::atx {
namespace {

using config::ActiveLevel;
using config::AtxDriver;
using config::AtxKeyConfig;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::atx");
  return *logger;
}

// The result is a view into `s`, so it must not outlive that text. Text of nothing but whitespace
// gives an empty view.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

// `d` may be negative, and tv_nsec must end up in 0..999'999'999, so the carry rounds down instead
// of toward zero. With tv_nsec 200'000 and d of -1 ms, total is -800'000, carry is -1 and tv_nsec
// becomes 999'200'000, one second earlier.
timespec plus(const timespec& t, std::chrono::nanoseconds d) {
  timespec out = t;
  auto total = static_cast<long long>(out.tv_nsec) + d.count();
  auto carry = total >= 0 ? total / 1'000'000'000 : (total - 999'999'999) / 1'000'000'000;
  out.tv_sec += static_cast<time_t>(carry);
  out.tv_nsec = static_cast<long>(total - carry * 1'000'000'000);
  return out;
}

// Strict comparison: equal times are not "before", so the polling loop ends as soon as the
// deadline is reached.
bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Absolute deadline on the monotonic clock, so a late wake-up of the set call does not add up.
// The last millisecond is spent polling the clock: on a busy board a sleeping thread can wake
// milliseconds late, a running one does not.
void sleep_until(const timespec& start, std::chrono::nanoseconds duration) {
  constexpr std::chrono::nanoseconds kSpin = std::chrono::milliseconds(1);
  timespec until = plus(start, duration);
  // A 500 ms press sleeps until 499 ms and polls the rest. For a duration under 1 ms this time is
  // already past, so the sleep returns at once and polling covers the whole wait.
  timespec wake = plus(until, -kSpin);
  // The call returns its error number instead of setting errno. After a signal the same absolute
  // time is used again, so interruptions do not lengthen the press.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
  timespec now{};
  do {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
  } while (before(now, until));
}

timespec now_monotonic() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// A held button forces the target off: a release is tried again before it counts as failed.
Result<void> release_with_retries(const std::function<Result<void>()>& release, const AtxEnv& env,
                                  std::string_view what) {
  Result<void> last;
  // With 3 attempts there are at most two pauses, 20 ms in all at the default 10 ms. The
  // back-end's mutex stays held meanwhile, so no other press can slip in between attempts.
  for (int attempt = 1; attempt <= kReleaseAttempts; ++attempt) {
    last = release();
    if (last) return {};
    if (attempt < kReleaseAttempts) std::this_thread::sleep_for(env.release_retry_pause);
  }
  log().error("Failed to release {} after {} attempts, the button may still be held: {}", what,
              kReleaseAttempts, reason_of(last.error()));
  return fail(
      AppError::internal(fmt::format("{} release failed: {}", what, reason_of(last.error()))));
}

// Drives the button directly from one GPIO output line. The line is held from init to shutdown,
// not just during a press.
class GpioBackend final : public KeyBackend {
 public:
  GpioBackend(AtxKeyConfig config, AtxEnv env) : config_(std::move(config)), env_(std::move(env)) {}

  Result<void> init() override {
    std::lock_guard lock{mutex_};
    log().info("Initializing GPIO ATX backend on {} pin {}", config_.device, config_.pin);
    // The check comes before the open because opening the wrong kind of node can have side
    // effects. Its error is passed on unchanged and keeps its BadRequest kind.
    auto checked = env_.check_device(config_.device, DeviceKind::gpio_chip);
    if (!checked) return checked;
    auto chip = env_.open_chip(config_.device);
    if (!chip) return fail(chip.error());
    // Offsets count from 0: on a chip with 54 lines, pin 53 is the last one accepted.
    if (config_.pin >= (*chip)->line_count())
      return fail(AppError::internal(
          fmt::format("GPIO line {} failed: Offset {} is out of range", config_.pin, config_.pin)));
    // The line is requested at its inactive level, so taking it over does not press the button.
    auto line = (*chip)->request_output(config_.pin, "tessery-atx", inactive());
    if (!line)
      return fail(
          AppError::internal(fmt::format("GPIO request failed: {}", reason_of(line.error()))));
    // The chip handle is local to this function; the line keeps the chip open from here on.
    line_ = std::move(*line);
    initialized_ = true;
    log().debug("GPIO pin {} configured successfully", config_.pin);
    return {};
  }

  Result<void> pulse(std::chrono::nanoseconds duration) override {
    std::lock_guard lock{mutex_};
    if (!initialized_ || !line_) return fail(AppError::internal("GPIO not initialized"));
    auto pressed = line_->set_value(active());
    if (!pressed)
      return fail(
          AppError::internal(fmt::format("GPIO set failed: {}", reason_of(pressed.error()))));
    sleep_until(now_monotonic(), duration);
    // Reached only after the line was set active. The press counts as successful only if this
    // release is.
    return release_with_retries([this] { return line_->set_value(inactive()); }, env_, "GPIO");
  }

  Result<void> shutdown() override {
    std::lock_guard lock{mutex_};
    line_.reset();
    initialized_ = false;
    return {};
  }

  bool is_initialized() const override {
    std::lock_guard lock{mutex_};
    return initialized_;
  }

 private:
  // For an active-low button active() is 0 and inactive() is 1; for active-high it is the other
  // way round.
  int active() const { return config_.active_level == ActiveLevel::high ? 1 : 0; }
  int inactive() const { return 1 - active(); }

  const AtxKeyConfig config_;
  const AtxEnv env_;
  mutable std::mutex mutex_;
  std::unique_ptr<GpioLine> line_;
  bool initialized_ = false;
};

// A relay channel switched by one message per state: the press, the release retries and the
// shutdown are the same for every relay board; only the message and its transport differ.
class RelayBackend : public KeyBackend {
 public:
  // `final`, so a new relay type supplies its message through switch_locked and cannot change the
  // timing or the retries. If the on message reports an error, that error is returned at once,
  // without the hold.
  Result<void> pulse(std::chrono::nanoseconds duration) final {
    std::lock_guard lock{mutex_};
    if (!initialized_) return fail(AppError::internal(fmt::format("{} not initialized", what_)));
    if (announce_pulses_)
      log().info("Pulse serial relay on {} pin {}", config_.device, config_.pin);
    auto on = switch_locked(true);
    if (!on) return on;
    sleep_until(now_monotonic(), duration);
    return release_with_retries([this] { return switch_locked(false); }, env_, what_);
  }

  // Switches the channel off before closing, since the message needs the open device. The result
  // of that message is ignored, so the device is closed even when it fails. A second call finds
  // `initialized_` false and does nothing, which lets the destructors call this after an explicit
  // shutdown.
  Result<void> shutdown() final {
    std::lock_guard lock{mutex_};
    if (!initialized_) return {};
    (void)switch_locked(false);
    close_locked();
    initialized_ = false;
    return {};
  }

  bool is_initialized() const final {
    std::lock_guard lock{mutex_};
    return initialized_;
  }

 protected:
  RelayBackend(AtxKeyConfig config, AtxEnv env, std::string_view what, bool announce_pulses)
      : config_(std::move(config)),
        env_(std::move(env)),
        what_(what),
        announce_pulses_(announce_pulses) {}

  /// Sends the channel's on or off message; called with `mutex_` held.
  virtual Result<void> switch_locked(bool on) = 0;
  /// Lets go of the device; called with `mutex_` held.
  virtual void close_locked() = 0;

  // Fixed for the life of the back-end: a changed pin or device needs a new back-end.
  const AtxKeyConfig config_;
  const AtxEnv env_;
  // Only a view: the text passed in must outlive the back-end. Both derived classes pass string
  // literals.
  const std::string_view what_;
  // Controls only the info line in pulse, whose wording names the serial relay; the USB back-end
  // passes false.
  const bool announce_pulses_;
  mutable std::mutex mutex_;
  bool initialized_ = false;
};

// Switches one channel of a relay board through its hidraw node.
class UsbRelayBackend final : public RelayBackend {
 public:
  UsbRelayBackend(AtxKeyConfig config, AtxEnv env)
      : RelayBackend(std::move(config), std::move(env), "USB relay", false) {}
  // Must be called here and not in the base destructor: by then the derived part is gone, and
  // shutdown could no longer reach switch_locked and close_locked.
  ~UsbRelayBackend() override { (void)shutdown(); }

  Result<void> init() override {
    std::lock_guard lock{mutex_};
    // Channels 1 to 8 pass; 0 and 9 are refused before the device is touched. The limit also keeps
    // the later cast to one byte exact.
    if (config_.pin == 0) return fail(AppError::config("USB relay channel must be 1-based (>= 1)"));
    if (config_.pin > 8) return fail(AppError::config("USB HID relay channel must be <= 8"));
    log().info("Initializing USB relay ATX backend on {} channel {}", config_.device, config_.pin);
    auto checked = env_.check_device(config_.device, DeviceKind::hidraw);
    if (!checked) return checked;
    hid::UniqueFd fd{::open(config_.device.c_str(), O_RDWR | O_CLOEXEC)};
    if (!fd)
      return fail(AppError::internal(
          fmt::format("USB relay device open failed: {}", std::strerror(errno))));
    fd_ = std::move(fd);
    // Puts the relay in a known released state and shows that the device accepts messages.
    // `initialized_` is set only after this succeeds, so pulse refuses to run on a board that did
    // not answer.
    auto off = switch_locked(false);
    if (!off) return off;
    initialized_ = true;
    log().debug("USB relay channel {} configured successfully", config_.pin);
    return {};
  }

 private:
  Result<void> switch_locked(bool on) override {
    // Tests the descriptor and not `initialized_`, because init sends its off message before that
    // flag is set.
    if (!fd_) return fail(AppError::internal("USB relay not initialized"));
    auto report = usb_relay_report(static_cast<std::uint8_t>(config_.pin), on);
    if (::ioctl(fd_.get(), HIDIOCSFEATURE(report.size()), report.data()) >= 0) return {};
    // The text is taken before the log call and the write, either of which may change errno.
    std::string feature_error = std::strerror(errno);
    log().debug("USB relay feature report failed ({}), falling back to hidraw write",
                feature_error);
    // The fallback sends the same 9 bytes, including the leading 0, which hidraw expects as the
    // report number in both calls.
    auto n = ::write(fd_.get(), report.data(), report.size());
    // A partial write counts as failure. It leaves no errno of its own, so the message says "short
    // write" instead.
    if (n == static_cast<ssize_t>(report.size())) return {};
    std::string write_error = n < 0 ? std::strerror(errno) : "short write";
    return fail(AppError::internal(fmt::format(
        "USB relay feature report failed: {}; raw write failed: {}", feature_error, write_error)));
  }

  void close_locked() override { fd_.reset(); }

  hid::UniqueFd fd_;
};

// Switches one channel of a relay board on a serial port, either a port shared with another user
// or one that init opens itself.
class SerialRelayBackend final : public RelayBackend {
 public:
  SerialRelayBackend(AtxKeyConfig config, std::shared_ptr<SerialPort> shared, AtxEnv env)
      : RelayBackend(std::move(config), std::move(env), "Serial relay", true),
        port_(std::move(shared)) {}
  ~SerialRelayBackend() override { (void)shutdown(); }

  Result<void> init() override {
    std::lock_guard lock{mutex_};
    // Trimming serves this test only; the device text is used as configured everywhere else.
    if (trim(config_.device).empty())
      return fail(AppError::config("Serial ATX device cannot be empty"));
    if (config_.pin == 0)
      return fail(AppError::config("Serial ATX channel must be 1-based (>= 1)"));
    // The channel travels as a single byte, so 255 is the largest that survives the cast in
    // switch_locked.
    if (config_.pin > 255) return fail(AppError::config("Serial ATX channel must be <= 255"));
    if (config_.baud_rate == 0)
      return fail(AppError::config("Serial ATX baud_rate must be greater than 0"));
    log().info("Initializing Serial relay ATX backend on {} channel {}", config_.device,
               config_.pin);
    // A shared port is already open, so the node check and the open are skipped and `baud_rate` is
    // not applied to it, though it must still be above 0.
    if (!port_) {
      auto checked = env_.check_device(config_.device, DeviceKind::serial);
      if (!checked) return checked;
      auto port = open_serial_port(config_.device, config_.baud_rate);
      if (!port) return fail(port.error());
      port_ = std::move(*port);
    }
    auto off = switch_locked(false);
    if (!off) return off;
    initialized_ = true;
    log().debug("Serial relay channel {} configured successfully", config_.pin);
    return {};
  }

 private:
  Result<void> switch_locked(bool on) override {
    if (!port_) return fail(AppError::internal("Serial relay not initialized"));
    auto frame = serial_relay_frame(static_cast<std::uint8_t>(config_.pin), on);
    // Keeps the frame and its flush together when several channels share the port. The lock covers
    // one message and not the press, so another channel can switch while this one is held. It is
    // taken after `mutex_`; keep that order.
    std::lock_guard port_lock{port_->mutex};
    auto written = write_serial(*port_, frame);
    if (!written)
      return fail(AppError::internal(
          fmt::format("Serial relay write failed: {}", reason_of(written.error()))));
    // A frame that was written but could not be flushed counts as a failed switch, which makes a
    // release try again.
    auto flushed = flush_serial(*port_);
    if (!flushed)
      return fail(AppError::internal(
          fmt::format("Serial relay flush failed: {}", reason_of(flushed.error()))));
    return {};
  }

  // Drops only this back-end's reference; a shared port lives on while another holder keeps it.
  void close_locked() override { port_.reset(); }

  std::shared_ptr<SerialPort> port_;
};

// Plain functions that build the pool jobs (a capturing lambda inside a coroutine frame is
// miscompiled by GCC 12).
asio::awaitable<Result<void>> run_init(utils::BlockingPool& pool, std::shared_ptr<KeyBackend> b) {
  return pool.run([b = std::move(b)] { return b->init(); });
}
asio::awaitable<Result<void>> run_pulse(utils::BlockingPool& pool, std::shared_ptr<KeyBackend> b,
                                        std::chrono::nanoseconds duration) {
  return pool.run([b = std::move(b), duration] { return b->pulse(duration); });
}
asio::awaitable<Result<void>> run_shutdown(utils::BlockingPool& pool,
                                           std::shared_ptr<KeyBackend> b) {
  return pool.run([b = std::move(b)] { return b->shutdown(); });
}

std::string_view driver_name(AtxDriver driver) { return config::to_text(driver); }

}  // namespace

// Falls back to the full message when the error has no text, so a nesting message does not end in
// nothing.
std::string reason_of(const AppError& error) {
  return error.text().empty() ? error.message() : error.text();
}

// Channel 2 gives 00 FF 02 for on and 00 FD 02 for off, each followed by six zero bytes.
std::array<std::uint8_t, 9> usb_relay_report(std::uint8_t channel, bool on) {
  return {0, static_cast<std::uint8_t>(on ? 0xFF : 0xFD), channel, 0, 0, 0, 0, 0, 0};
}

// The last byte is the sum of the first three, cut to 8 bits. Channel 1 gives A0 01 01 A2 for on
// and A0 01 00 A1 for off; channel 255 on sums to 416 and wraps to A0.
std::array<std::uint8_t, 4> serial_relay_frame(std::uint8_t channel, bool on) {
  std::uint8_t state = on ? 1 : 0;
  return {0xA0, channel, state, static_cast<std::uint8_t>(0xA0 + channel + state)};
}

std::unique_ptr<KeyBackend> make_gpio_backend(AtxKeyConfig config, AtxEnv env) {
  return std::make_unique<GpioBackend>(std::move(config), std::move(env));
}
std::unique_ptr<KeyBackend> make_usb_relay_backend(AtxKeyConfig config, AtxEnv env) {
  return std::make_unique<UsbRelayBackend>(std::move(config), std::move(env));
}
std::unique_ptr<KeyBackend> make_serial_relay_backend(AtxKeyConfig config,
                                                      std::shared_ptr<SerialPort> shared,
                                                      AtxEnv env) {
  return std::make_unique<SerialRelayBackend>(std::move(config), std::move(shared), std::move(env));
}

// `backend` may be null, as it is for driver `none`; the methods that use it test for that first.
AtxKeyExecutor::AtxKeyExecutor(AtxKeyConfig config, std::unique_ptr<KeyBackend> backend, AtxEnv env)
    : config_(std::move(config)), backend_(std::move(backend)), env_(std::move(env)) {}

AtxKeyExecutor::~AtxKeyExecutor() = default;

bool AtxKeyExecutor::is_configured() const {
  return config_.driver != AtxDriver::none && !config_.device.empty();
}

bool AtxKeyExecutor::is_initialized() const { return backend_ && backend_->is_initialized(); }

// An unconfigured button is a success here, so leaving one out does not fail start-up, while pulse
// reports it as an error.
asio::awaitable<Result<void>> AtxKeyExecutor::init() {
  if (!is_configured()) {
    log().debug("ATX key executor not configured, skipping init");
    co_return Result<void>{};
  }
  if (!backend_)
    co_return fail(AppError::internal(fmt::format("ATX backend {} is unsupported on this platform",
                                                  driver_name(config_.driver))));
  auto done = co_await run_init(*env_.blocking, backend_);
  co_return done;
}

asio::awaitable<Result<void>> AtxKeyExecutor::pulse(std::chrono::nanoseconds duration) {
  if (!is_configured()) co_return fail(AppError::internal("ATX key not configured"));
  if (!backend_)
    co_return fail(AppError::internal(fmt::format("ATX backend {} is unsupported on this platform",
                                                  driver_name(config_.driver))));
  // An early answer that saves a pool job. The back-end tests again under its mutex, because a
  // shutdown may come between this check and the job.
  if (!backend_->is_initialized()) co_return fail(AppError::internal("ATX key not initialized"));
  auto done = co_await run_pulse(*env_.blocking, backend_, duration);
  co_return done;
}

asio::awaitable<Result<void>> AtxKeyExecutor::shutdown() {
  if (!backend_) co_return Result<void>{};
  auto done = co_await run_shutdown(*env_.blocking, backend_);
  co_return done;
}

// Opens nothing: devices are first touched in init. The result is never null, even for driver
// `none`, where only the back-end inside it is missing. `shared` is used by the serial driver
// alone.
std::unique_ptr<AtxKeyExecutor> build_atx_key_executor(const AtxKeyConfig& config,
                                                       std::shared_ptr<SerialPort> shared,
                                                       const AtxEnv& env) {
  std::unique_ptr<KeyBackend> backend;
  switch (config.driver) {
    case AtxDriver::gpio:
      backend = make_gpio_backend(config, env);
      break;
    case AtxDriver::usbrelay:
      backend = make_usb_relay_backend(config, env);
      break;
    case AtxDriver::serial:
      backend = make_serial_relay_backend(config, std::move(shared), env);
      break;
    case AtxDriver::none:
      break;
  }
  return std::make_unique<AtxKeyExecutor>(config, std::move(backend), env);
}

}  // namespace tessery::atx
