#include "hid/otg_backend.hpp"

#include "hid/keys.hpp"
#include "otg/udc.hpp"
#include "utils/log.hpp"

#include <fmt/ranges.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

namespace tessery::hid {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::hid::otg");
  return *logger;
}

constexpr std::array<const char*, 4> kNames{"Keyboard", "Relative mouse", "Absolute mouse",
                                            "Consumer control"};
constexpr std::array<const char*, 4> kContexts{
    "Failed to write keyboard report", "Failed to write mouse report",
    "Failed to write mouse report", "Failed to write consumer report"};

std::string errno_text(int error) { return std::strerror(error); }

enum class WriteStatus { written, timed_out, failed };
struct WriteResult {
  WriteStatus status;
  int error = 0;
};

// Waits at most `timeout` for the node to take data, then writes the report whole.
WriteResult hidg_write_with_timeout(int fd, std::span<const std::uint8_t> bytes,
                                    std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (n < 0 && errno == EINTR);
  if (n < 0) return {WriteStatus::failed, errno};
  if (n == 0) {
    log().trace("HID write timeout, dropping data");
    return {WriteStatus::timed_out};
  }
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    log().debug("Device error or hangup");
    return {WriteStatus::failed, EIO};
  }
  ssize_t w;
  do w = ::write(fd, bytes.data(), bytes.size());
  while (w < 0 && errno == EINTR);
  if (w < 0) return {WriteStatus::failed, errno};
  return {WriteStatus::written};
}

const char* error_code_for(int error) {
  switch (error) {
    case ENOENT:
      return "enoent";
    case EIO:
      return "eio";
    case ENXIO:
      return "enxio";
    case EAGAIN:
      return "eagain";
    case ENODEV:
      return "enodev";
    case EPIPE:
      return "epipe";
    case ESHUTDOWN:
      return "eshutdown";
    default:
      return "io_error";
  }
}

Result<UniqueFd> open_hid_device(const fs::path& path) {
  // O_NOCTTY: in tests the node is a pty, which must never become our controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return fail(AppError::internal(
        fmt::format("Failed to open HID device {}: {}", path.string(), errno_text(errno))));
  return UniqueFd{fd};
}

}  // namespace

void release_key_from_report(std::span<std::uint8_t, 6> slots, std::uint8_t usage) {
  for (auto& slot : slots)
    if (slot == usage) slot = 0;
  std::ranges::sort(slots, std::greater<>{});
}

void apply_key_event(std::array<std::uint8_t, 8>& report, const KeyboardEvent& event) {
  std::span<std::uint8_t, 6> slots{report.data() + 2, 6};
  if (event.key < kFirstModifierKey) {
    auto usage = canonical_key_usage(event.key);
    report[0] = event.modifiers;
    if (event.type == KeyEventType::down) {
      auto free = std::ranges::find(slots, 0);
      if (free != slots.end()) *free = usage;
    } else {
      release_key_from_report(slots, usage);
    }
  } else if (event.key < kCanonicalKeyCount) {
    auto bit = static_cast<std::uint8_t>(1u << (event.key - kFirstModifierKey));
    if (event.type == KeyEventType::down)
      report[0] |= bit;
    else
      report[0] &= static_cast<std::uint8_t>(~bit);
  }
}

OtgBackend::OtgBackend(OtgBackendConfig config) : config_(std::move(config)), udc_(config_.udc) {
  devices_[keyboard].path = config_.paths.keyboard;
  devices_[mouse_rel].path = config_.paths.mouse_rel;
  devices_[mouse_abs].path = config_.paths.mouse_abs;
  devices_[consumer].path = config_.paths.consumer;
  if (udc_ && otg::trim(*udc_).empty()) udc_.reset();
}

OtgBackend::~OtgBackend() {
  stop_monitor();
  for (auto& d : devices_) {
    std::lock_guard lock{d.mutex};
    d.fd.reset();
  }
  log().debug("OtgBackend dropped, device files closed");
}

Result<void> OtgBackend::init() {
  log().debug("Initializing OTG HID backend");
  {
    std::unique_lock lock{udc_mutex_};
    if (!udc_) {
      auto udcs = otg::list_udcs(config_.udc_class);
      if (!udcs.empty()) {
        udc_ = udcs.front();
        log().debug("Auto-detected UDC: {}", *udc_);
      }
    } else {
      log().debug("Using configured UDC: {}", *udc_);
    }
  }
  std::vector<fs::path> paths;
  for (auto& d : devices_)
    if (d.path) paths.push_back(*d.path);
  if (paths.empty()) return fail(AppError::internal("No HID devices configured for OTG backend"));
  if (!otg::wait_for_device_nodes(paths, config_.node_wait))
    return fail(AppError::internal("HID devices did not appear"));

  for (std::size_t i = 0; i < devices_.size(); ++i) {
    auto& d = devices_[i];
    if (!d.path) continue;
    std::error_code ec;
    if (!fs::exists(*d.path, ec)) {
      if (i == consumer)
        log().debug("{} device not found: {}", kNames[i], d.path->string());
      else
        log().warn("{} device not found: {}", kNames[i], d.path->string());
      continue;
    }
    auto fd = open_hid_device(*d.path);
    if (!fd) return fail(fd.error());
    std::lock_guard lock{d.mutex};
    d.fd = std::move(*fd);
    log().debug("{} device opened: {}", kNames[i], d.path->string());
  }
  initialized_ = true;
  notify();
  start_monitor();
  mark_online();
  return {};
}

void OtgBackend::start_monitor() {
  std::lock_guard lock{monitor_mutex_};
  if (monitor_.joinable()) return;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    log().warn("Failed to spawn OTG runtime monitor: {}", errno_text(errno));
    return;
  }
  monitor_wake_.reset(wake);
  try {
    monitor_ = std::jthread([this](std::stop_token st) {
      pthread_setname_np(pthread_self(), "otg-runtime-mon");  // thread names hold 15 characters
      run_monitor(st);
    });
  } catch (const std::system_error& e) {
    log().warn("Failed to spawn OTG runtime monitor: {}", e.what());
  }
}

void OtgBackend::stop_monitor() {
  std::lock_guard lock{monitor_mutex_};
  if (!monitor_.joinable()) return;
  monitor_.request_stop();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(monitor_wake_.get(), &one, sizeof one);
  monitor_.join();
  monitor_ = {};
  monitor_wake_.reset();
}

// Watches the UDC state and the keyboard's LED output report, and writes a dropped keyboard
// report again once the node takes data.
void OtgBackend::run_monitor(std::stop_token stop) {
  bool last_configured = is_udc_configured();
  bool read_leds = config_.keyboard_leds && config_.paths.keyboard;
  UniqueFd led;
  bool open_warned = false;
  while (!stop.stop_requested()) {
    auto timeout = keyboard_dropped_ ? config_.write_timeout : config_.monitor_interval;
    if (read_leds && !led) {
      int fd =
          ::open(config_.paths.keyboard->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd >= 0) {
        led.reset(fd);
        open_warned = false;
      } else if (!open_warned) {
        log().warn("Failed to open OTG keyboard LED listener {}: {}",
                   config_.paths.keyboard->string(), errno_text(errno));
        open_warned = true;
      }
    }
    std::array<pollfd, 2> fds{{{monitor_wake_.get(), POLLIN, 0}, {led.get(), POLLIN, 0}}};
    int n = ::poll(fds.data(), led ? 2 : 1, static_cast<int>(timeout.count()));
    if (stop.stop_requested()) break;
    if (n > 0 && led && fds[1].revents) {
      if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        log().warn("OTG keyboard LED listener poll failed: {}", "device error or hangup");
        led.reset();
        // A hung-up node reports at once; wait before reopening instead of spinning.
        pollfd w{monitor_wake_.get(), POLLIN, 0};
        ::poll(&w, 1, static_cast<int>(config_.monitor_interval.count()));
      } else {
        std::array<std::uint8_t, 64> buf;
        auto r = ::read(led.get(), buf.data(), buf.size());
        if (r > 0) {
          auto state = led_state_from_byte(buf[static_cast<std::size_t>(r) - 1]);
          bool changed;
          {
            std::unique_lock lock{led_mutex_};
            changed = led_state_ != state;
            led_state_ = state;
          }
          if (changed) notify();
        } else if (r < 0 && errno != EAGAIN) {
          log().warn("OTG keyboard LED listener read failed: {}", errno_text(errno));
          led.reset();
        }
      }
    }
    // A node that fails (not just stalls) is left to the next event, which reopens it.
    if (keyboard_dropped_ && initialized_ && !write_keyboard(0ms, true)) keyboard_dropped_ = false;
    bool configured = is_udc_configured();
    if (configured != last_configured) {
      last_configured = configured;
      notify();
    }
  }
}

bool OtgBackend::is_udc_configured() const {
  std::string udc;
  {
    std::shared_lock lock{udc_mutex_};
    if (udc_) udc = *udc_;
  }
  if (udc.empty()) {
    auto udcs = otg::list_udcs(config_.udc_class);
    if (udcs.empty()) return true;
    udc = udcs.front();
    std::unique_lock lock{udc_mutex_};
    if (!udc_) udc_ = udc;
  }
  auto path = config_.udc_class / udc / "state";
  std::ifstream in{path};
  std::string text;
  if (!in || !std::getline(in, text, '\0')) {
    log().debug("Failed to read UDC state from {}: {}", path.string(), "unreadable");
    return true;
  }
  return otg::trim(text) == "configured";
}

void OtgBackend::notify() {
  if (status_tx_.receiver_count() > 0) status_tx_.send(++status_version_);
}

void OtgBackend::mark_online() {
  bool was_online = online_.exchange(true);
  bool had_error = has_error_.exchange(false);
  if (had_error) {
    std::unique_lock lock{error_mutex_};
    last_error_.reset();
  }
  if (!was_online || had_error) notify();
}

void OtgBackend::record_error(std::string message, std::string code) {
  bool was_online = online_.exchange(false);
  bool changed = was_online;
  {
    std::unique_lock lock{error_mutex_};
    auto next = std::make_pair(std::move(message), std::move(code));
    if (last_error_ != next) {
      last_error_ = std::move(next);
      changed = true;
    }
    has_error_ = true;
  }
  if (changed) notify();
}

Result<void> OtgBackend::ensure_open_locked(Index index, Device& device) {
  const auto& path = *device.path;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (device.fd) {
      log().debug("Device path {} no longer exists, closing handle", path.string());
      device.fd.reset();
    }
    auto reason = fmt::format("Device not found: {}", path.string());
    record_error(reason, "enoent");
    return fail(AppError::hid("otg", reason, "enoent"));
  }
  if (!device.fd) {
    auto fd = open_hid_device(path);
    if (!fd) {
      auto text =
          fmt::format("Failed to reopen HID device {}: {}", path.string(), fd.error().message());
      log().warn("{}", text);
      record_error(text, "not_opened");
      return fail(fd.error());
    }
    device.fd = std::move(*fd);
    log().info("Reopened HID device: {}", path.string());
  }
  (void)index;
  mark_online();
  return {};
}

Result<void> OtgBackend::classify_write_error(Index index, Device& device, int error) {
  if (error == EAGAIN) {
    log().trace("{} EAGAIN after poll, dropping", kNames[index]);
    if (index == keyboard) note_keyboard_dropped();
    return {};
  }
  if (error == ESHUTDOWN) {
    log().debug("{} ESHUTDOWN, closing for recovery", kNames[index]);
    device.fd.reset();
  } else {
    log().warn("{} write error: {}", kNames[index], errno_text(error));
  }
  auto reason = fmt::format("{}: {}", kContexts[index], errno_text(error));
  record_error(reason, error_code_for(error));
  return fail(AppError::hid("otg", reason, error_code_for(error)));
}

void OtgBackend::note_keyboard_dropped() {
  keyboard_dropped_ = true;
  std::lock_guard lock{warn_mutex_};
  auto now = std::chrono::steady_clock::now();
  if (now - last_warning_ >= 1s) {
    auto count = dropped_reports_.exchange(0);
    if (count <= 1)
      log().warn("HID keyboard write timeout, dropped");
    else
      log().warn("HID keyboard write timeout, dropped (repeated {} times)", count);
    last_warning_ = now;
  } else {
    dropped_reports_.fetch_add(1);
  }
}

Result<void> OtgBackend::write_locked(Index index, Device& device, Report report,
                                      std::chrono::milliseconds timeout, bool release_consumer,
                                      bool retry) {
  if (auto ok = ensure_open_locked(index, device); !ok) return ok;
  if (!device.fd)
    return fail(
        AppError::hid("otg", fmt::format("{} device not opened", kNames[index]), "not_opened"));
  if (index == keyboard) {
    // The latest state at the time of writing: a report written late never undoes a newer one.
    std::lock_guard lock{report_mutex_};
    std::ranges::copy(keyboard_report_, report.bytes.begin());
    report.size = 8;
  }
  std::span<const std::uint8_t> bytes{report.bytes.data(), report.size};
  auto result = hidg_write_with_timeout(device.fd.get(), bytes, timeout);
  switch (result.status) {
    case WriteStatus::failed:
      return classify_write_error(index, device, result.error);
    case WriteStatus::timed_out:
      if (index == keyboard && !retry) note_keyboard_dropped();
      return {};
    case WriteStatus::written:
      break;
  }
  mark_online();
  switch (index) {
    case keyboard:
      keyboard_dropped_ = false;
      dropped_reports_ = 0;
      // Never the bytes: they are what the user types, passwords included.
      log().debug("Sent keyboard report");
      break;
    case mouse_rel:
      log().trace("Sent relative mouse report: {:02X}", fmt::join(bytes, " "));
      break;
    case consumer:
      log().trace("Sent consumer report: {:02X}", fmt::join(bytes, " "));
      break;
    case mouse_abs:
      break;
  }
  if (release_consumer) {
    static constexpr std::array<std::uint8_t, 2> release{0, 0};
    (void)hidg_write_with_timeout(device.fd.get(), release, config_.write_timeout);
  }
  return {};
}

Result<void> OtgBackend::write_report(Index index, Report report, bool release_consumer) {
  auto& device = devices_[index];
  if (!device.path) return {};
  std::lock_guard lock{device.mutex};
  return write_locked(index, device, report, config_.write_timeout, release_consumer, false);
}

Result<void> OtgBackend::write_keyboard(std::chrono::milliseconds timeout, bool retry) {
  auto& device = devices_[keyboard];
  if (!device.path) return {};
  std::lock_guard lock{device.mutex};
  return write_locked(keyboard, device, {}, timeout, false, retry);
}

Result<void> OtgBackend::write_mouse_rel(std::uint8_t buttons, int dx, int dy, std::int8_t wheel) {
  Report r;
  r.bytes = {buttons, static_cast<std::uint8_t>(static_cast<std::int8_t>(dx)),
             static_cast<std::uint8_t>(static_cast<std::int8_t>(dy)),
             static_cast<std::uint8_t>(wheel)};
  r.size = 4;
  return write_report(mouse_rel, r);
}

Result<void> OtgBackend::write_mouse_abs(int x, int y) {
  Report r;
  r.bytes = {0,
             static_cast<std::uint8_t>(x & 0xff),
             static_cast<std::uint8_t>(x >> 8),
             static_cast<std::uint8_t>(y & 0xff),
             static_cast<std::uint8_t>(y >> 8),
             0};
  r.size = 6;
  return write_report(mouse_abs, r);
}

Result<void> OtgBackend::send_keyboard(KeyboardEvent event) {
  {
    std::lock_guard lock{report_mutex_};
    apply_key_event(keyboard_report_, event);
  }
  return write_keyboard(config_.write_timeout);
}

Result<void> OtgBackend::send_mouse(MouseEvent event) {
  switch (event.type) {
    case MouseEventType::move:
      return write_mouse_rel(mouse_buttons_, std::clamp(event.x, -127, 127),
                             std::clamp(event.y, -127, 127), 0);
    case MouseEventType::move_abs:
      return write_mouse_abs(std::clamp(event.x, 0, 32767), std::clamp(event.y, 0, 32767));
    case MouseEventType::down:
      if (!event.button) return {};
      return write_mouse_rel(
          mouse_buttons_.fetch_or(button_bit(*event.button)) | button_bit(*event.button), 0, 0, 0);
    case MouseEventType::up: {
      if (!event.button) return {};
      auto bit = button_bit(*event.button);
      return write_mouse_rel(mouse_buttons_.fetch_and(static_cast<std::uint8_t>(~bit)) & ~bit, 0, 0,
                             0);
    }
    case MouseEventType::scroll:
      return write_mouse_rel(mouse_buttons_, 0, 0, event.scroll);
  }
  return {};
}

Result<void> OtgBackend::send_consumer(ConsumerEvent event) {
  Report r;
  r.bytes = {static_cast<std::uint8_t>(event.usage & 0xff),
             static_cast<std::uint8_t>(event.usage >> 8)};
  r.size = 2;
  return write_report(consumer, r, true);
}

Result<void> OtgBackend::reset() {
  {
    std::lock_guard lock{report_mutex_};
    keyboard_report_.fill(0);
  }
  if (auto ok = write_keyboard(config_.write_timeout); !ok) return ok;
  mouse_buttons_ = 0;
  if (auto ok = write_mouse_rel(0, 0, 0, 0); !ok) return ok;
  if (auto ok = write_mouse_abs(0, 0); !ok) return ok;
  // Every HID socket and data channel that ends resets: routine, below INFO.
  log().debug("HID state reset");
  return {};
}

Result<void> OtgBackend::shutdown() {
  stop_monitor();
  if (auto ok = reset(); !ok) return ok;
  for (auto& d : devices_) {
    std::lock_guard lock{d.mutex};
    d.fd.reset();
  }
  initialized_ = false;
  online_ = false;
  if (has_error_.exchange(false)) {
    std::unique_lock lock{error_mutex_};
    last_error_.reset();
  }
  notify();
  log().info("OTG backend shutdown");
  return {};
}

HidBackendStatus OtgBackend::status() const {
  HidBackendStatus s;
  {
    std::shared_lock lock{udc_mutex_};
    s.device = udc_;
  }
  s.initialized = initialized_;
  s.online = s.initialized && online_;
  {
    std::shared_lock lock{error_mutex_};
    if (last_error_) {
      s.error = last_error_->first;
      s.error_code = last_error_->second;
    }
  }
  if (s.initialized) {
    std::vector<std::string> missing;
    std::error_code ec;
    for (const auto& p : {config_.paths.keyboard, config_.paths.mouse_rel, config_.paths.mouse_abs,
                          config_.paths.consumer})
      if (p && !fs::exists(*p, ec)) missing.push_back(p->string());
    if (!missing.empty()) {
      s.online = false;
      s.error = fmt::format("HID device node missing: {}", fmt::join(missing, ", "));
      s.error_code = "enoent";
    } else if (!is_udc_configured()) {
      s.online = false;
      s.error = "UDC is not in configured state";
      s.error_code = "udc_not_configured";
    }
  }
  std::error_code ec;
  s.supports_absolute_mouse = config_.paths.mouse_abs && fs::exists(*config_.paths.mouse_abs, ec);
  s.keyboard_leds_enabled = config_.keyboard_leds;
  {
    std::shared_lock lock{led_mutex_};
    s.led_state = led_state_;
  }
  {
    std::lock_guard lock{resolution_mutex_};
    s.screen_resolution = screen_resolution_;
  }
  return s;
}

StatusReceiver OtgBackend::subscribe_status() const { return status_tx_.subscribe(); }

void OtgBackend::set_screen_resolution(std::uint32_t width, std::uint32_t height) {
  {
    std::lock_guard lock{resolution_mutex_};
    screen_resolution_ = ScreenResolution{width, height};
  }
  notify();
}

}  // namespace tessery::hid
