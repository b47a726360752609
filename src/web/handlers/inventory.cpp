#include "web/handlers/inventory.hpp"

#include "app_state.hpp"
#include "audio/controller.hpp"
#include "extensions/manager.hpp"
#include "hid/serial_ports.hpp"
#include "otg/service.hpp"
#include "otg/udc.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/log.hpp"
#include "video/device/discovery.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>

namespace tessery::web::handlers {
namespace {

using Ordered = nlohmann::ordered_json;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::inventory");
  return *logger;
}

Ordered optional_text(const std::optional<std::string>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}

std::string last_component(const std::string& path) {
  auto name = std::filesystem::path{path}.filename().string();
  return name.empty() ? path : name;
}

DeviceInventory gather(std::filesystem::path udc_class) {
  DeviceInventory inventory;
  auto video = video::enumerate_video_devices();
  if (video)
    inventory.video = std::move(*video);
  else
    log().warn(
        "Video device enumeration failed; returning empty video list for /api/devices error={}",
        video.error().message());
  inventory.serial = hid::list_serial_ports();
  inventory.udc = otg::list_udcs(udc_class);
  return inventory;
}

asio::awaitable<DeviceInventory> gather_on_pool(utils::BlockingPool& pool,
                                                std::filesystem::path udc_class) {
  return pool.run([udc_class = std::move(udc_class)] { return gather(udc_class); });
}

asio::awaitable<Result<Response>> list_devices(std::shared_ptr<AppState> state,
                                               utils::BlockingPool* blocking) {
  std::filesystem::path udc_class = state->otg ? state->otg->roots().udc_class : "/sys/class/udc";
  auto inventory = co_await gather_on_pool(*blocking, std::move(udc_class));
  if (state->audio) {
    // A listing that fails leaves the list empty, without a word.
    auto listed = co_await state->audio->list_devices();
    if (listed)
      for (auto& d : *listed)
        inventory.audio.push_back({d.name, d.description, d.is_hdmi, d.usb_bus});
  }
  if (state->extensions)
    inventory.ttyd_available = state->extensions->is_available(config::ExtensionId::ttyd);
  co_return Response::json(devices_json(inventory));
}

}  // namespace

std::optional<std::string> usb_bus_of(std::string_view bus_info) {
  if (!bus_info.starts_with("usb-")) return std::nullopt;
  auto dash = bus_info.rfind('-');
  auto right = bus_info.substr(dash + 1);
  if (right.empty() || right.front() < '0' || right.front() > '9') return std::nullopt;
  return std::string{right};
}

std::string devices_json(const DeviceInventory& inv) {
  Ordered out;
  out["video"] = Ordered::array();
  for (const auto& d : inv.video) {
    Ordered entry;
    entry["path"] = d.path;
    entry["name"] = d.name;
    entry["driver"] = d.driver;
    entry["formats"] = Ordered::array();
    for (const auto& f : d.formats) {
      Ordered format;
      format["format"] = std::string{video::pixel_format_name(f.format)};
      format["description"] = f.description;
      format["resolutions"] = Ordered::array();
      for (const auto& r : f.resolutions) {
        Ordered fps = Ordered::array();
        for (double rate : r.fps)
          fps.push_back(std::isfinite(rate) ? Ordered(rate) : Ordered(nullptr));
        format["resolutions"].push_back(
            Ordered{{"width", r.width}, {"height", r.height}, {"fps", fps}});
      }
      entry["formats"].push_back(std::move(format));
    }
    entry["usb_bus"] = optional_text(usb_bus_of(d.bus_info));
    entry["has_signal"] = d.has_signal;
    out["video"].push_back(std::move(entry));
  }
  out["serial"] = Ordered::array();
  for (const auto& path : inv.serial)
    out["serial"].push_back(Ordered{{"path", path}, {"name", last_component(path)}});
  out["audio"] = Ordered::array();
  for (const auto& a : inv.audio) {
    Ordered entry;
    entry["name"] = a.name;
    entry["description"] = a.description;
    entry["is_hdmi"] = a.is_hdmi;
    entry["usb_bus"] = optional_text(a.usb_bus);
    out["audio"].push_back(std::move(entry));
  }
  out["udc"] = Ordered::array();
  for (const auto& name : inv.udc) out["udc"].push_back(Ordered{{"name", name}});
  Ordered extensions;
  extensions["ttyd_available"] = inv.ttyd_available;
  extensions["rustdesk_available"] = inv.rustdesk_available;
  out["extensions"] = std::move(extensions);
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

void register_inventory_routes(Routes& routes, std::shared_ptr<AppState> state,
                               utils::BlockingPool* blocking) {
  routes.get("/api/devices", [state, blocking](Request) { return list_devices(state, blocking); });
}

}  // namespace tessery::web::handlers
