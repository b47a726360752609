#pragma once

#include "video/device_info.hpp"
#include "web/routes.hpp"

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

struct AudioDeviceEntry {
  std::string name;
  std::string description;
  bool is_hdmi = false;
  std::optional<std::string> usb_bus;
};

/// What GET /api/devices lists. A source that failed gives an empty list.
struct DeviceInventory {
  std::vector<video::VideoDeviceInfo> video;
  std::vector<std::string> serial;
  std::vector<AudioDeviceEntry> audio;
  std::vector<std::string> udc;
  bool ttyd_available = false;
  bool rustdesk_available = true;
};

/// The USB port of a capture device from its bus info: "usb-xhci-hcd.0.auto-1.2" gives "1.2";
/// on-chip receivers and anything not ending in "-<digit>..." give nothing.
std::optional<std::string> usb_bus_of(std::string_view bus_info);

/// The answer of GET /api/devices: video, serial, audio, udc, extensions.
std::string devices_json(const DeviceInventory& inventory);

/// GET /api/devices. The probes run on the blocking pool with their own time-outs.
void register_inventory_routes(Routes& routes, std::shared_ptr<AppState> state,
                               utils::BlockingPool* blocking);

}  // namespace tessery::web::handlers
