#include "hid/serial_ports.hpp"

#include <fcntl.h>
#include <libudev.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tessery::hid {

namespace {

struct UdevFree {
  void operator()(udev* u) const noexcept { udev_unref(u); }
  void operator()(udev_enumerate* e) const noexcept { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const noexcept { udev_device_unref(d); }
};

bool opens_at_9600(const char* node) {
  int fd = ::open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios tio{};
  bool ok = ::tcgetattr(fd, &tio) == 0 && ::cfsetspeed(&tio, B9600) == 0 &&
            ::tcsetattr(fd, TCSANOW, &tio) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<std::string> list_serial_ports() {
  std::unique_ptr<udev, UdevFree> context{udev_new()};
  if (!context) return {};
  std::unique_ptr<udev_enumerate, UdevFree> enumerate{udev_enumerate_new(context.get())};
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0)
    return {};
  std::vector<std::string> ports;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    std::unique_ptr<udev_device, UdevFree> device{
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry))};
    if (!device) continue;
    const char* node = udev_device_get_devnode(device.get());
    // The parent is owned by the child: no unref.
    udev_device* parent = udev_device_get_parent(device.get());
    const char* driver = parent ? udev_device_get_driver(parent) : nullptr;
    if (!node || !driver) continue;  // virtual consoles and ptys have no driving device
    if (std::strcmp(driver, "serial8250") == 0 && !opens_at_9600(node)) continue;
    ports.emplace_back(node);
  }
  std::ranges::sort(ports);
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

}  // namespace tessery::hid
