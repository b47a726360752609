#include "web/handlers/devices_atx.hpp"

#include "app_state.hpp"
#include "hid/serial_ports.hpp"
#include "otg/service.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/json_writer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tessery::web::handlers {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

AtxDeviceRoots roots_of(const AppState& state) {
  AtxDeviceRoots roots;
  if (state.otg) {
    // One set of platform roots: /dev and the sysfs class directories move together.
    const auto& otg = state.otg->roots();
    roots.dev = otg.dev;
    roots.hidraw_class = otg.udc_class.parent_path() / "hidraw";
  }
  return roots;
}

asio::awaitable<AtxDevices> list_on_pool(utils::BlockingPool& pool, AtxDeviceRoots roots) {
  return pool.run(
      [roots = std::move(roots)] { return list_atx_devices(roots, hid::list_serial_ports()); });
}

asio::awaitable<Result<Response>> get_atx_devices(std::shared_ptr<AppState> state,
                                                  utils::BlockingPool* blocking) {
  auto devices = co_await list_on_pool(*blocking, roots_of(*state));
  co_return Response::json(devices.to_json());
}

}  // namespace

bool is_usb_relay_uevent(std::string_view uevent) {
  static constexpr std::array<std::string_view, 8> kMarks{
      "000016C0:000005DF", "00005131:00002007", "16C0:05DF", "5131:2007",
      "PRODUCT=16C0/5DF",  "PRODUCT=5131/2007", "USBRELAY",  "USB RELAY"};
  std::string upper{uevent};
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::ranges::any_of(
      kMarks, [&](std::string_view m) { return upper.find(m) != std::string::npos; });
}

AtxDevices list_atx_devices(const AtxDeviceRoots& roots,
                            std::vector<std::string> udev_serial_ports) {
  AtxDevices out;
  out.serial_ports = std::move(udev_serial_ports);
  std::error_code ec;
  // Paths are written under "/dev/", as the configuration names them on the board.
  for (fs::directory_iterator it{roots.dev, ec}, end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("gpiochip")) out.gpio_chips.push_back("/dev/" + name);
    if (name.starts_with("hidraw")) {
      auto uevent = read_file(roots.hidraw_class / name / "device" / "uevent");
      if (uevent && is_usb_relay_uevent(*uevent)) out.usb_relays.push_back("/dev/" + name);
    }
    if (name.starts_with("ttyUSB") || name.starts_with("ttyACM"))
      out.serial_ports.push_back("/dev/" + name);
  }
  std::ranges::sort(out.gpio_chips);
  std::ranges::sort(out.usb_relays);
  std::ranges::sort(out.serial_ports);
  out.serial_ports.erase(std::unique(out.serial_ports.begin(), out.serial_ports.end()),
                         out.serial_ports.end());
  return out;
}

std::string AtxDevices::to_json() const {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object();
  w.key("gpio_chips").value(gpio_chips);
  w.key("usb_relays").value(usb_relays);
  w.key("serial_ports").value(serial_ports);
  w.end_object();
  return out;
}

void register_atx_device_routes(Routes& routes, std::shared_ptr<AppState> state,
                                utils::BlockingPool* blocking) {
  routes.get("/api/devices/atx",
             [state, blocking](Request) { return get_atx_devices(state, blocking); });
}

}  // namespace tessery::web::handlers
