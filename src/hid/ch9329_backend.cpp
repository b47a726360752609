#include "hid/ch9329_backend.hpp"

#include "hid/otg_backend.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <numeric>

namespace tessery::hid {

using namespace std::chrono_literals;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::hid::ch9329");
  return *logger;
}

constexpr std::uint8_t kGetInfo = 0x01;
constexpr std::uint8_t kKeyboard = 0x02;
constexpr std::uint8_t kMedia = 0x03;
constexpr std::uint8_t kAbsoluteMouse = 0x04;
constexpr std::uint8_t kRelativeMouse = 0x05;

std::string_view button_name(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return "Left";
    case MouseButton::right:
      return "Right";
    case MouseButton::middle:
      return "Middle";
    case MouseButton::back:
      return "Back";
    case MouseButton::forward:
      return "Forward";
  }
  return "Unknown";
}

AppError hid_error(std::string reason, std::string code) {
  return AppError::hid("ch9329", std::move(reason), std::move(code));
}

std::optional<speed_t> baud_constant(std::uint32_t baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return std::nullopt;
  }
}

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

}  // namespace

std::vector<std::uint8_t> ch9329_frame(std::uint8_t command, std::span<const std::uint8_t> data,
                                       std::uint8_t address) {
  std::vector<std::uint8_t> frame{0x57, 0xAB, address, command,
                                  static_cast<std::uint8_t>(data.size())};
  // GCC 12 at -O2 and above: when insert reallocates, it cannot prove that the byte copy into the
  // new buffer leaves _M_finish alone, and so flags the empty move of the elements after end().
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  frame.insert(frame.end(), data.begin(), data.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  frame.push_back(checksum(frame));
  return frame;
}

Ch9329Backend::Ch9329Backend(Ch9329Config config) : config_(std::move(config)) {}

Ch9329Backend::~Ch9329Backend() { stop_worker(); }

void Ch9329Backend::notify() {
  if (status_tx_.receiver_count() > 0) status_tx_.send(++status_version_);
}

void Ch9329Backend::set_connection(bool online,
                                   std::optional<std::pair<std::string, std::string>> error) {
  bool changed;
  {
    std::unique_lock lock{connection_mutex_};
    changed = connection_.online != online || connection_.error != error;
    connection_.online = online;
    connection_.error = std::move(error);
  }
  if (changed) notify();
}

Result<UniqueFd> Ch9329Backend::open_port() const {
  auto speed = baud_constant(config_.baudrate);
  if (!speed)
    return fail(
        hid_error(fmt::format("Unsupported baud rate {}", config_.baudrate), "invalid_config"));
  UniqueFd fd{::open(config_.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (!fd)
    return fail(hid_error(
        fmt::format("Failed to open serial port {}: {}", config_.port, std::strerror(errno)),
        "serial_error"));
  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0)
    return fail(
        hid_error(fmt::format("Failed to configure {}: {}", config_.port, std::strerror(errno)),
                  "serial_error"));
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSTOPB | CRTSCTS);
  ::cfsetispeed(&tio, *speed);
  ::cfsetospeed(&tio, *speed);
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0)
    return fail(
        hid_error(fmt::format("Failed to configure {}: {}", config_.port, std::strerror(errno)),
                  "serial_error"));
  ::tcflush(fd.get(), TCIOFLUSH);
  return fd;
}

std::optional<Result<std::vector<std::uint8_t>>> ch9329_take_answer(std::vector<std::uint8_t>& in,
                                                                    std::uint8_t command) {
  while (true) {
    // Resynchronise on the header; a frame is complete once its length byte is covered.
    while (!in.empty() && in[0] != 0x57) in.erase(in.begin());
    if (in.size() >= 2 && in[1] != 0xAB) {
      in.erase(in.begin());
      continue;
    }
    if (in.size() >= 5 && in.size() >= 6u + in[4]) {
      std::size_t len = in[4];
      std::span<const std::uint8_t> whole{in.data(), 5 + len};
      if (checksum(whole) != in[5 + len]) {
        in.erase(in.begin());
        continue;
      }
      auto answer = in[3];
      std::vector<std::uint8_t> payload(in.begin() + 5, in.begin() + 5 + static_cast<long>(len));
      if (answer == (command | 0x80)) return payload;
      if (answer == (command | 0xC0))
        return fail(hid_error(fmt::format("CH9329 command 0x{:02X} failed with status 0x{:02X}",
                                          command, payload.empty() ? 0 : payload[0]),
                              "chip_error"));
      in.erase(in.begin(), in.begin() + static_cast<long>(6 + len));  // an answer to something else
      continue;
    }
    return std::nullopt;
  }
}

// One command frame out, its answer back: command|0x80 is success, command|0xC0 an error.
Result<std::vector<std::uint8_t>> Ch9329Backend::transact(int fd, std::uint8_t command,
                                                          std::span<const std::uint8_t> data) {
  auto frame = ch9329_frame(command, data);
  std::size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + config_.answer_timeout;
  while (written < frame.size()) {
    auto n = ::write(fd, frame.data() + written, frame.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return fail(
          hid_error(fmt::format("Serial write failed: {}", std::strerror(errno)), "serial_error"));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 10) < 0 && errno != EINTR)
      return fail(
          hid_error(fmt::format("Serial write failed: {}", std::strerror(errno)), "serial_error"));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(hid_error("Serial write timed out", "timeout"));
  }
  std::vector<std::uint8_t> in;
  while (true) {
    if (auto answer = ch9329_take_answer(in, command)) return std::move(*answer);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(hid_error("CH9329 did not answer", "timeout"));
    pollfd p{fd, POLLIN, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int r = ::poll(&p, 1, static_cast<int>(std::max<long>(wait, 1)));
    if (r < 0 && errno != EINTR)
      return fail(
          hid_error(fmt::format("Serial read failed: {}", std::strerror(errno)), "serial_error"));
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN))
      return fail(hid_error("Serial port hung up", "serial_error"));
    if (r > 0) {
      std::array<std::uint8_t, 128> buf;
      auto n = ::read(fd, buf.data(), buf.size());
      if (n > 0)
        in.insert(in.end(), buf.begin(), buf.begin() + n);
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        return fail(
            hid_error(fmt::format("Serial read failed: {}", std::strerror(n == 0 ? EIO : errno)),
                      "serial_error"));
    }
  }
}

Result<Ch9329Info> Ch9329Backend::read_info(int fd) {
  auto answer = transact(fd, kGetInfo, {});
  if (!answer) return fail(answer.error());
  if (answer->size() < 3) return fail(hid_error("Short CH9329 information answer", "chip_error"));
  Ch9329Info info;
  info.version = (*answer)[0];
  info.usb_connected = (*answer)[1] != 0;
  auto b = (*answer)[2];
  info.leds = {(b & 0x01) != 0, (b & 0x02) != 0, (b & 0x04) != 0, false, false};
  bool changed;
  {
    std::unique_lock lock{led_mutex_};
    changed = leds_ != info.leds;
    leds_ = info.leds;
  }
  if (changed) notify();
  return info;
}

void Ch9329Backend::run_worker(std::stop_token stop,
                               std::shared_ptr<std::promise<Result<Ch9329Info>>> ready) {
  // While the chip is unreachable, queued commands fail at once instead of waiting it out.
  auto pause = [&](const AppError& error) {
    auto until = std::chrono::steady_clock::now() + config_.reconnect_interval;
    std::unique_lock lock{queue_mutex_};
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      queue_cv_.wait_until(lock, stop, until, [&] { return !queue_.empty(); });
      for (auto& c : queue_) c.done.set_value(fail(error));
      queue_.clear();
    }
  };
  auto answer_ready = [&](Result<Ch9329Info> r) {
    if (ready) ready->set_value(std::move(r));
    ready.reset();
  };
  while (!stop.stop_requested()) {
    auto fd = open_port();
    if (!fd) {
      set_connection(
          false, std::pair{fd.error().hid_fields()->reason, fd.error().hid_fields()->error_code});
      answer_ready(fail(fd.error()));
      pause(fd.error());
      continue;
    }
    auto info = read_info(fd->get());
    if (!info) {
      set_connection(false, std::pair{info.error().hid_fields()->reason,
                                      info.error().hid_fields()->error_code});
      answer_ready(fail(info.error()));
      pause(info.error());
      continue;
    }
    set_connection(true, std::nullopt);
    answer_ready(*info);
    std::optional<AppError> broken;
    while (!stop.stop_requested() && !broken) {
      std::optional<Command> command;
      {
        std::unique_lock lock{queue_mutex_};
        queue_cv_.wait_for(lock, stop, config_.info_interval, [&] { return !queue_.empty(); });
        if (!queue_.empty()) {
          command.emplace(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      Result<void> result;
      if (command) {
        auto answer = transact(fd->get(), command->command, command->payload);
        if (!answer) result = fail(answer.error());
      } else if (auto polled = read_info(fd->get()); !polled) {
        result = fail(polled.error());
      }
      // The state first: a caller that sees the result also sees the state it left.
      if (result) {
        set_connection(true, std::nullopt);
      } else {
        auto& f = *result.error().hid_fields();
        set_connection(false, std::pair{f.reason, f.error_code});
        if (f.error_code == "serial_error")
          broken = result.error();  // reopen; chip errors keep the port
      }
      if (command) command->done.set_value(result);
    }
    if (broken) pause(*broken);
  }
  std::unique_lock lock{queue_mutex_};
  for (auto& c : queue_)
    c.done.set_value(fail(hid_error("CH9329 worker is not running", "worker_stopped")));
  queue_.clear();
}

Result<void> Ch9329Backend::submit(std::uint8_t command, std::vector<std::uint8_t> payload) {
  std::future<Result<void>> done;
  {
    std::lock_guard lock{queue_mutex_};
    if (!accepting_) return fail(hid_error("CH9329 worker is not running", "worker_stopped"));
    queue_.push_back({command, std::move(payload), {}});
    done = queue_.back().done.get_future();
  }
  queue_cv_.notify_one();
  // The worker answers every command it takes; the bound only covers a wedged port.
  if (done.wait_for(config_.answer_timeout * 4) != std::future_status::ready)
    return fail(hid_error("CH9329 worker did not answer", "timeout"));
  return done.get();
}

Result<void> Ch9329Backend::init() {
  stop_worker();
  auto ready = std::make_shared<std::promise<Result<Ch9329Info>>>();
  auto answer = ready->get_future();
  {
    std::lock_guard lock{queue_mutex_};
    accepting_ = true;
  }
  try {
    worker_ = std::jthread([this, ready](std::stop_token st) mutable {
      pthread_setname_np(pthread_self(), "ch9329-worker");
      run_worker(st, std::move(ready));
    });
  } catch (const std::system_error& e) {
    return fail(AppError::internal(fmt::format("Failed to spawn CH9329 worker: {}", e.what())));
  }
  if (answer.wait_for(config_.init_timeout) != std::future_status::ready) {
    stop_worker();
    return fail(hid_error("Timed out waiting for CH9329 initialization", "init_timeout"));
  }
  auto info = answer.get();
  if (!info) {
    auto reason =
        info.error().hid_fields() ? info.error().hid_fields()->reason : info.error().message();
    stop_worker();
    return fail(hid_error(fmt::format("CH9329 not responding on {} @ {} baud: {}", config_.port,
                                      config_.baudrate, reason),
                          "init_failed"));
  }
  {
    std::unique_lock lock{connection_mutex_};
    connection_.initialized = true;
  }
  notify();
  log().info(
      "CH9329 chip detected: version 0x{:02X}, USB: {}, LEDs: NumLock={}, CapsLock={}, "
      "ScrollLock={}",
      info->version, info->usb_connected ? "connected" : "not connected", info->leds.num_lock,
      info->leds.caps_lock, info->leds.scroll_lock);
  return {};
}

void Ch9329Backend::stop_worker() {
  {
    std::lock_guard lock{queue_mutex_};
    accepting_ = false;
  }
  if (!worker_.joinable()) return;
  worker_.request_stop();
  queue_cv_.notify_all();
  worker_.join();
  worker_ = {};
}

Result<void> Ch9329Backend::shutdown() {
  stop_worker();
  {
    std::unique_lock lock{connection_mutex_};
    connection_ = {};
  }
  notify();
  log().info("CH9329 backend shutdown");
  return {};
}

Result<void> Ch9329Backend::send_keyboard(KeyboardEvent event) {
  std::vector<std::uint8_t> report;
  {
    std::lock_guard lock{report_mutex_};
    apply_key_event(keyboard_report_, event);
    report.assign(keyboard_report_.begin(), keyboard_report_.end());
  }
  return submit(kKeyboard, std::move(report));
}

Result<void> Ch9329Backend::send_absolute(std::uint8_t buttons, std::uint16_t x, std::uint16_t y,
                                          std::int8_t wheel) {
  return submit(kAbsoluteMouse,
                {0x02, buttons, static_cast<std::uint8_t>(x & 0xFF),
                 static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(y & 0xFF),
                 static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(wheel)});
}

Result<void> Ch9329Backend::send_relative(std::uint8_t buttons, std::int8_t dx, std::int8_t dy,
                                          std::int8_t wheel) {
  return submit(kRelativeMouse, {0x01, buttons, static_cast<std::uint8_t>(dx),
                                 static_cast<std::uint8_t>(dy), static_cast<std::uint8_t>(wheel)});
}

Result<void> Ch9329Backend::send_mouse_buttons(std::int8_t wheel) {
  if (relative_) return send_relative(buttons_, 0, 0, wheel);
  return send_absolute(buttons_, last_x_, last_y_, wheel);
}

Result<void> Ch9329Backend::send_mouse(MouseEvent event) {
  switch (event.type) {
    case MouseEventType::move_abs: {
      relative_ = false;
      auto x = static_cast<std::uint16_t>(std::clamp(event.x, 0, 32767) >> 3);
      auto y = static_cast<std::uint16_t>(std::clamp(event.y, 0, 32767) >> 3);
      last_x_ = x;
      last_y_ = y;
      return send_absolute(buttons_, x, y, 0);
    }
    case MouseEventType::move:
      relative_ = true;
      return send_relative(buttons_, static_cast<std::int8_t>(std::clamp(event.x, -127, 127)),
                           static_cast<std::int8_t>(std::clamp(event.y, -127, 127)), 0);
    case MouseEventType::down:
    case MouseEventType::up: {
      if (!event.button) return {};
      auto bit = button_bit(*event.button);
      if (event.type == MouseEventType::down)
        buttons_ |= bit;
      else
        buttons_ &= static_cast<std::uint8_t>(~bit);
      log().trace("Mouse {}: {} buttons=0x{:02X}",
                  event.type == MouseEventType::down ? "down" : "up", button_name(*event.button),
                  buttons_.load());
      return send_mouse_buttons(0);
    }
    case MouseEventType::scroll:
      return send_mouse_buttons(event.scroll);
  }
  return {};
}

Result<void> Ch9329Backend::reset() {
  std::vector<std::uint8_t> report(8, 0);
  {
    std::lock_guard lock{report_mutex_};
    keyboard_report_.fill(0);
  }
  if (auto ok = submit(kKeyboard, report); !ok) return ok;
  buttons_ = 0;
  last_x_ = 0;
  last_y_ = 0;
  relative_ = false;
  if (auto ok = send_absolute(0, 0, 0, 0); !ok) return ok;
  (void)submit(kMedia, {0x02, 0, 0, 0});
  log().info("CH9329 HID state reset");
  return {};
}

HidBackendStatus Ch9329Backend::status() const {
  HidBackendStatus s;
  s.device = config_.port;
  {
    std::shared_lock lock{connection_mutex_};
    s.initialized = connection_.initialized;
    s.online = connection_.initialized && connection_.online;
    if (connection_.error) {
      s.error = connection_.error->first;
      s.error_code = connection_.error->second;
    }
  }
  std::error_code ec;
  if (s.initialized && !std::filesystem::exists(config_.port, ec)) {
    s.online = false;
    s.error = fmt::format("Serial port {} not found", config_.port);
    s.error_code = "port_not_found";
  }
  {
    std::lock_guard lock{resolution_mutex_};
    s.screen_resolution = screen_resolution_;
  }
  s.supports_absolute_mouse = true;
  s.keyboard_leds_enabled = true;
  {
    std::shared_lock lock{led_mutex_};
    s.led_state = leds_;
  }
  return s;
}

StatusReceiver Ch9329Backend::subscribe_status() const { return status_tx_.subscribe(); }

void Ch9329Backend::set_screen_resolution(std::uint32_t width, std::uint32_t height) {
  {
    std::lock_guard lock{resolution_mutex_};
    screen_resolution_ = {width, height};
  }
  notify();
}

}  // namespace tessery::hid
