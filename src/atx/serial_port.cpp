#include "atx/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tessery::atx {

int configure_serial_raw(int fd, std::uint32_t baud_rate);  // serial_baud.cpp

namespace {

constexpr auto kWriteTimeout = std::chrono::milliseconds(100);

std::unexpected<AppError> open_failed(std::string_view reason) {
  return fail(AppError::internal(fmt::format("Serial port open failed: {}", reason)));
}

}  // namespace

Result<std::shared_ptr<SerialPort>> open_serial_port(const std::string& path,
                                                     std::uint32_t baud_rate) {
  hid::UniqueFd fd{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (!fd) return open_failed(std::strerror(errno));
  if (!::isatty(fd.get())) return open_failed(fmt::format("{} is not a serial port", path));
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return open_failed(std::strerror(errno));
  if (configure_serial_raw(fd.get(), baud_rate) != 0) return open_failed(std::strerror(errno));
  ::tcflush(fd.get(), TCIOFLUSH);
  auto port = std::make_shared<SerialPort>();
  port->path = path;
  port->fd = std::move(fd);
  return port;
}

Result<void> write_serial(SerialPort& port, std::span<const std::uint8_t> bytes) {
  auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto n = ::write(port.fd.get(), bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return fail(AppError::internal(std::strerror(errno)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(AppError::internal("Operation timed out"));
    pollfd pfd{port.fd.get(), POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
  return {};
}

Result<void> flush_serial(SerialPort& port) {
  if (::tcdrain(port.fd.get()) != 0) return fail(AppError::internal(std::strerror(errno)));
  return {};
}

}  // namespace tessery::atx
