#include "hid/serial_ports.hpp"

#include <fcntl.h>
#include <libudev.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace tessery::hid {

namespace {

struct UdevFree {
  void operator()(udev* u) const noexcept { udev_unref(u); }
  void operator()(udev_enumerate* e) const noexcept { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const noexcept { udev_device_unref(d); }
};

std::optional<std::string> text_of(const char* s) {
  if (!s) return std::nullopt;
  return std::string{s};
}

std::vector<TtyDevice> udev_tty_devices() {
  std::unique_ptr<udev, UdevFree> context{udev_new()};
  if (!context) return {};
  std::unique_ptr<udev_enumerate, UdevFree> enumerate{udev_enumerate_new(context.get())};
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0)
    return {};
  std::vector<TtyDevice> devices;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    std::unique_ptr<udev_device, UdevFree> device{
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry))};
    if (!device) continue;
    // The parent is owned by the child: no unref.
    udev_device* parent = udev_device_get_parent(device.get());
    devices.push_back(
        {.name = text_of(udev_device_get_sysname(device.get())).value_or(""),
         .node = text_of(udev_device_get_devnode(device.get())),
         .has_parent = parent != nullptr,
         .parent_driver = parent ? text_of(udev_device_get_driver(parent)) : std::nullopt});
  }
  return devices;
}

}  // namespace

bool opens_at_9600(const std::string& node) {
  int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios tio{};
  bool ok = ::tcgetattr(fd, &tio) == 0 && ::cfsetspeed(&tio, B9600) == 0 &&
            ::tcsetattr(fd, TCSANOW, &tio) == 0;
  ::close(fd);
  return ok;
}

std::vector<std::string> select_serial_ports(const std::vector<TtyDevice>& devices,
                                             const std::function<bool(const std::string&)>& opens) {
  std::vector<std::string> ports;
  for (const auto& d : devices) {
    if (!d.node) continue;
    // Virtual consoles and ptys have no parent device either.
    if (!d.has_parent && !d.name.starts_with("rfcomm")) continue;
    if (d.parent_driver == "serial8250" && !opens(*d.node)) continue;
    ports.push_back(*d.node);
  }
  std::ranges::sort(ports);
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::vector<std::string> list_serial_ports() {
  return select_serial_ports(udev_tty_devices(), opens_at_9600);
}

}  // namespace tessery::hid
