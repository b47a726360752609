#pragma once

#include "web/routes.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessery {
struct AppState;
}
namespace tessery::utils {
class BlockingPool;
}

namespace tessery::web::handlers {

/// Where the ATX device listing looks; tests point both at a temporary tree.
struct AtxDeviceRoots {
  std::filesystem::path dev = "/dev";
  std::filesystem::path hidraw_class = "/sys/class/hidraw";
};

struct AtxDevices {
  std::vector<std::string> gpio_chips;
  std::vector<std::string> usb_relays;
  std::vector<std::string> serial_ports;
  std::string to_json() const;
};

/// GPIO chips, USB HID relay boards (by their uevent) and serial ports, each sorted; the serial
/// ports of `udev_serial_ports` come first and duplicates go. Blocks (directory reads).
AtxDevices list_atx_devices(const AtxDeviceRoots& roots,
                            std::vector<std::string> udev_serial_ports);

/// True when a hidraw node's uevent text names a known USB relay board.
bool is_usb_relay_uevent(std::string_view uevent);

/// GET /api/devices/atx.
void register_atx_device_routes(Routes& routes, std::shared_ptr<AppState> state,
                                utils::BlockingPool* blocking);

}  // namespace tessery::web::handlers
