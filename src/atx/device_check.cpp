#include "atx/device_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace tessery::atx {
namespace {

// The driver names the kernel lists for a character major in /proc/devices (one major may
// carry several, as 4 carries "tty" and "ttyS").
std::vector<std::string> char_drivers_of(unsigned major) {
  std::vector<std::string> names;
  std::string text;
  // Plain open and read: the list is small, and a stand-in may answer these calls.
  if (int fd = ::open("/proc/devices", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  std::istringstream in{text};
  std::string line;
  bool chars = false;
  while (std::getline(in, line)) {
    if (line == "Character devices:") {
      chars = true;
      continue;
    }
    if (line == "Block devices:") break;
    std::istringstream fields{line};
    unsigned number = 0;
    std::string name;
    if (chars && fields >> number >> name && number == major) names.push_back(name);
  }
  return names;
}

bool is_kind(std::string_view driver, DeviceKind kind) {
  switch (kind) {
    case DeviceKind::gpio_chip:
      return driver == "gpiochip";
    case DeviceKind::hidraw:
      return driver == "hidraw";
    case DeviceKind::serial:
      // UARTs, USB adapters (ttyUSB, ttyACM) and pseudo-terminals; not /dev/tty or the console.
      return driver.starts_with("tty") || driver == "pts";
  }
  return false;
}

std::string_view kind_text(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::gpio_chip:
      return "a GPIO chip";
    case DeviceKind::hidraw:
      return "a hidraw device";
    case DeviceKind::serial:
      return "a serial port";
  }
  return "";
}

}  // namespace

Result<void> check_char_device(const std::string& path, DeviceKind kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(AppError::bad_request(
        fmt::format("device '{}' cannot be used: {}", path, std::strerror(errno))));
  if (!S_ISCHR(st.st_mode))
    return fail(AppError::bad_request(fmt::format("device '{}' is not a character device", path)));
  // The kind comes from the driver that owns the major number, so nothing is opened to find it.
  auto drivers = char_drivers_of(major(st.st_rdev));
  for (const auto& driver : drivers)
    if (is_kind(driver, kind)) return {};
  return fail(AppError::bad_request(fmt::format("device '{}' is not {}", path, kind_text(kind))));
}

}  // namespace tessery::atx
