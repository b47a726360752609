#pragma once

#include "utils/blocking_pool.hpp"
#include "web/routes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessery::web::handlers {

/// One USB device as sysfs shows it.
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

/// Every device under `<sys>/bus/usb/devices`, sorted by bus and device number, with the
/// capture node that belongs to it. Blocks.
std::vector<UsbDeviceEntry> list_usb_devices(const std::filesystem::path& sys);
std::string usb_devices_json(const std::vector<UsbDeviceEntry>& devices);
/// Re-plugs one device logically through its `authorized` attribute; the error text on failure.
/// Blocks for at least 300 ms.
std::optional<std::string> reset_usb_device(const std::filesystem::path& sys, std::uint32_t bus, std::uint32_t dev);

/// GET /api/devices/usb and POST /api/devices/usb/reset over the sysfs tree at `sys`.
void register_usb_device_routes(Routes& routes, std::filesystem::path sys, utils::BlockingPool* blocking);

}  // namespace tessery::web::handlers
