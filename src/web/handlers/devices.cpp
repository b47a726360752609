#include "web/handlers/devices.hpp"

#include "app_state.hpp"
#include "hid/serial_ports.hpp"
#include "otg/service.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/json_writer.hpp"
#include "utils/utf8.hpp"
#include "web/handlers/json_body.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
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

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = c;
    char32_t least = 0;
    if (c < 0x80) {
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// A sysfs attribute as text without its trailing white space; absent when unreadable or not
// UTF-8.
std::optional<std::string> read_sysfs_attr(const fs::path& dir, const char* name) {
  auto text = read_file(dir / name);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  return text;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> read_sysfs_u32(const fs::path& dir, const char* name) {
  auto text = read_sysfs_attr(dir, name);
  return text ? parse_u32(*text) : std::nullopt;
}

std::optional<bool> read_authorized(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / "authorized", ec)) return std::nullopt;
  auto text = read_sysfs_attr(dir, "authorized");
  if (!text) return std::nullopt;
  std::string_view trimmed{*text};
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  std::uint8_t value = 0;
  auto [end, parse_ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || parse_ec != std::errc{} || end != trimmed.data() + trimmed.size())
    return std::nullopt;
  return value != 0;
}

std::optional<std::string> driver_of(const fs::path& dir) {
  std::error_code ec;
  auto target = fs::read_symlink(dir / "driver", ec);
  if (ec) return std::nullopt;
  auto name = target.filename().string();
  if (name.empty()) return std::nullopt;
  return utils::lossy_utf8(name);
}

// USB device directory name (such as "1-1.2") to the capture node under it; the node listed
// last wins when one device has several.
std::map<std::string, std::string> video_nodes_by_usb_device(const fs::path& video4linux) {
  std::map<std::string, std::string> nodes;
  std::error_code ec;
  for (fs::directory_iterator it{video4linux, ec}, end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!valid_utf8(name) || !name.starts_with("video")) continue;
    std::error_code resolve_ec;
    auto dir = fs::canonical(it->path() / "device", resolve_ec);
    if (resolve_ec) continue;
    std::error_code probe;
    while (!(fs::exists(dir / "busnum", probe) && fs::exists(dir / "devnum", probe))) {
      auto parent = dir.parent_path();
      if (parent.empty() || parent == dir || parent == "/") {
        dir.clear();
        break;
      }
      dir = std::move(parent);
    }
    if (dir.empty()) continue;
    auto device = dir.filename().string();
    if (valid_utf8(device)) nodes[device] = "/dev/" + name;
  }
  return nodes;
}

std::optional<UsbDeviceEntry> usb_device_at(const fs::path& dir,
                                            const std::map<std::string, std::string>& video) {
  auto bus = read_sysfs_u32(dir, "busnum");
  auto dev = read_sysfs_u32(dir, "devnum");
  if (!bus || !dev) return std::nullopt;
  auto name = dir.filename().string();
  if (!valid_utf8(name)) return std::nullopt;
  UsbDeviceEntry entry{
      .bus_num = *bus,
      .dev_num = *dev,
      .id_vendor = read_sysfs_attr(dir, "idVendor").value_or(""),
      .id_product = read_sysfs_attr(dir, "idProduct").value_or(""),
      .product = read_sysfs_attr(dir, "product"),
      .manufacturer = read_sysfs_attr(dir, "manufacturer"),
      .speed = read_sysfs_attr(dir, "speed"),
      .authorized = read_authorized(dir),
      .driver = driver_of(dir),
      .video_device = std::nullopt,
  };
  if (auto node = video.find(name); node != video.end()) entry.video_device = node->second;
  return entry;
}

// The platform roots of the gadget code name the sysfs tree; the USB paths sit under it.
fs::path sys_root_of(const AppState& state) {
  if (!state.otg) return "/sys";
  return state.otg->roots().udc_class.parent_path().parent_path();
}

UsbDeviceRoots usb_roots_of(const AppState& state) {
  auto sys = sys_root_of(state);
  return {sys / "bus" / "usb" / "devices", sys / "class" / "video4linux"};
}

asio::awaitable<Result<Response>> get_usb_devices(std::shared_ptr<AppState> state,
                                                  utils::BlockingPool* blocking) {
  auto job = blocking->run([roots = usb_roots_of(*state)] { return list_usb_devices(roots); });
  auto devices = co_await std::move(job);
  co_return Response::json(usb_devices_json(devices));
}

std::string system_text(int err) { return std::error_code{err, std::system_category()}.message(); }

// The directory of the device with these numbers, the first in directory order.
std::expected<fs::path, std::string> find_usb_device(const fs::path& usb_devices, std::uint32_t bus,
                                                     std::uint32_t dev) {
  std::error_code ec;
  fs::directory_iterator it{usb_devices, ec};
  if (ec) return std::unexpected(ec.message());
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (read_sysfs_u32(it->path(), "busnum") == bus && read_sysfs_u32(it->path(), "devnum") == dev)
      return it->path();
  }
  return std::unexpected(fmt::format("USB device {}-{} not found in sysfs", bus, dev));
}

std::expected<void, std::string> write_authorized(const fs::path& dir, std::string_view value) {
  int fd = ::open((dir / "authorized").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  auto written = ::write(fd, value.data(), value.size());
  int err = errno;
  ::close(fd);
  if (written < 0) return std::unexpected(system_text(err));
  return {};
}

struct UsbResetRequest {
  std::uint32_t bus_num = 0;
  std::uint32_t dev_num = 0;
};

// An object with both numbers, or the array [bus_num, dev_num].
std::expected<UsbResetRequest, BodyRejected> decode_reset(const Request& request) {
  auto body = json_value_body(request);
  if (!body) return std::unexpected(body.error());
  auto refused = [](std::string reason) {
    return std::unexpected(BodyRejected{
        422, fmt::format("Failed to deserialize the JSON body into the target type: {}", reason)});
  };
  if (body->is_array()) {
    if (body->size() != 2) return refused("expected an array of 2 elements");
    UsbResetRequest out;
    std::uint32_t* fields[] = {&out.bus_num, &out.dev_num};
    for (std::size_t i = 0; i < 2; ++i) {
      auto& v = (*body)[i];
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX)
        return refused("expected an unsigned 32-bit integer");
      *fields[i] = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    return out;
  }
  if (!body->is_object()) return refused("expected struct UsbResetRequest");
  auto bus = required_u32(*body, "bus_num");
  if (!bus) return std::unexpected(bus.error());
  auto dev = required_u32(*body, "dev_num");
  if (!dev) return std::unexpected(dev.error());
  return UsbResetRequest{*bus, *dev};
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer{co_await asio::this_coro::executor, duration};
  co_await timer.async_wait(asio::use_awaitable);
}

// The device is unplugged logically and plugged again through its "authorized" attribute. The
// pauses are timers, so a reset holds no thread while it waits.
asio::awaitable<std::expected<void, std::string>> reset_device(utils::BlockingPool& pool,
                                                               fs::path usb_devices,
                                                               std::uint32_t bus,
                                                               std::uint32_t dev) {
  auto find = pool.run([&] { return find_usb_device(usb_devices, bus, dev); });
  auto dir = co_await std::move(find);
  if (!dir) co_return std::unexpected(dir.error());
  auto check = pool.run([&] {
    std::error_code ec;
    return fs::exists(*dir / "authorized", ec);
  });
  if (!co_await std::move(check))
    co_return std::unexpected(fmt::format("device {}-{} has no authorized attribute", bus, dev));
  auto off = pool.run([&] { return write_authorized(*dir, "0"); });
  if (auto written = co_await std::move(off); !written) co_return written;
  co_await pause(std::chrono::milliseconds(300));
  auto on = pool.run([&] { return write_authorized(*dir, "1"); });
  if (auto written = co_await std::move(on); !written) co_return written;
  // The answer does not depend on the device coming back; the wait only lets it settle.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    auto probe = pool.run([&] {
      std::error_code ec;
      return fs::exists(*dir / "busnum", ec);
    });
    if (co_await std::move(probe) || std::chrono::steady_clock::now() >= deadline) break;
    co_await pause(std::chrono::milliseconds(50));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<Result<Response>> post_usb_reset(std::shared_ptr<AppState> state,
                                                 utils::BlockingPool* blocking, Request request) {
  auto body = decode_reset(request);
  if (!body) co_return body.error().response();
  auto [bus, dev] = *body;
  auto reset = co_await reset_device(*blocking, usb_roots_of(*state).usb_devices, bus, dev);
  if (!reset)
    co_return fail(AppError::io(
        fmt::format("USB reset failed for device {}-{}: {}", bus, dev, reset.error())));
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object()
      .key("message")
      .value(fmt::format("USB device {}-{} reset successfully", bus, dev))
      .key("success")
      .value(true)
      .end_object();
  co_return Response::json(std::move(out));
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
    auto name = utils::lossy_utf8(it->path().filename().string());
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

std::vector<UsbDeviceEntry> list_usb_devices(const UsbDeviceRoots& roots) {
  std::vector<UsbDeviceEntry> out;
  std::error_code ec;
  fs::directory_iterator it{roots.usb_devices, ec};
  if (ec) return out;
  auto video = video_nodes_by_usb_device(roots.video4linux);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (auto entry = usb_device_at(it->path(), video)) out.push_back(std::move(*entry));
  std::ranges::stable_sort(out, {}, [](const UsbDeviceEntry& e) {
    return std::pair{e.bus_num, e.dev_num};
  });
  return out;
}

std::string usb_devices_json(const std::vector<UsbDeviceEntry>& devices) {
  std::string out = "[";
  for (const auto& d : devices) {
    if (out.size() > 1) out += ',';
    utils::JsonWriter w{out};
    w.begin_object();
    w.key("bus_num").value(d.bus_num).key("dev_num").value(d.dev_num);
    w.key("id_vendor").value(d.id_vendor).key("id_product").value(d.id_product);
    auto optional = [&](const char* name, const std::optional<std::string>& v) {
      if (v) w.key(name).value(*v);
    };
    optional("product", d.product);
    optional("manufacturer", d.manufacturer);
    optional("speed", d.speed);
    if (d.authorized) w.key("authorized").value(*d.authorized);
    optional("driver", d.driver);
    optional("video_device", d.video_device);
    w.end_object();
  }
  out += ']';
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

void register_device_routes(Routes& routes, std::shared_ptr<AppState> state,
                            utils::BlockingPool* blocking) {
  routes.get("/api/devices/usb",
             [state, blocking](Request) { return get_usb_devices(state, blocking); });
  routes.post("/api/devices/usb/reset", [state, blocking](Request request) {
    return post_usb_reset(state, blocking, std::move(request));
  });
  routes.get("/api/devices/atx",
             [state, blocking](Request) { return get_atx_devices(state, blocking); });
}

}  // namespace tessery::web::handlers
