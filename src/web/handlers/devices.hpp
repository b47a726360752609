#pragma once

#include "web/routes.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

/// Where the USB listing and reset look; tests point both at a temporary tree.
struct UsbDeviceRoots {
  std::filesystem::path usb_devices = "/sys/bus/usb/devices";
  std::filesystem::path video4linux = "/sys/class/video4linux";
};

struct UsbDeviceEntry {
  std::uint32_t bus_num = 0;
  std::uint32_t dev_num = 0;
  std::string id_vendor;
  std::string id_product;
  std::optional<std::string> product;
  std::optional<std::string> manufacturer;
  std::optional<std::string> speed;
  std::optional<bool> authorized;
  std::optional<std::string> driver;
  std::optional<std::string> video_device;
};

/// Every USB device of the tree (interface directories have no bus and device numbers and are
/// left out), with the capture node that belongs to it, sorted by bus and device number. An
/// unreadable tree gives an empty list. Blocks (sysfs reads).
std::vector<UsbDeviceEntry> list_usb_devices(const UsbDeviceRoots& roots);

/// The JSON array of GET /api/devices/usb; absent fields have no key.
std::string usb_devices_json(const std::vector<UsbDeviceEntry>& devices);

/// GET /api/devices/usb, POST /api/devices/usb/reset and GET /api/devices/atx.
void register_device_routes(Routes& routes, std::shared_ptr<AppState> state,
                            utils::BlockingPool* blocking);

}  // namespace tessery::web::handlers
