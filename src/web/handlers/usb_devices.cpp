#include "web/handlers/usb_devices.hpp"

#include "web/handlers/json_body.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace tessery::web::handlers {
namespace fs = std::filesystem;
namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> read_sysfs_attr(const fs::path& dir, const char* name) {
  std::ifstream in{dir / name};
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto s = text.str();
  if (!valid_utf8(s)) return std::nullopt;
  s.erase(s.find_last_not_of(" \t\n\r\f\v") + 1);
  return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> read_sysfs_u32(const fs::path& dir, const char* name) {
  auto text = read_sysfs_attr(dir, name);
  if (!text) return std::nullopt;
  return parse_u32(*text);
}

// USB device directory name -> the capture node enumerated last for it.
std::map<std::string, std::string> video_map(const fs::path& sys) {
  std::map<std::string, std::string> map;
  std::error_code ec;
  fs::directory_iterator it{sys / "class" / "video4linux", ec};
  if (ec) return map;
  for (; it != fs::directory_iterator{}; it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!name.starts_with("video")) continue;
    std::error_code rec;
    auto dev = fs::canonical(it->path() / "device", rec);
    if (rec) continue;
    for (auto dir = dev; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      std::error_code e1, e2;
      if (fs::exists(dir / "busnum", e1) && fs::exists(dir / "devnum", e2)) {
        map[dir.filename().string()] = "/dev/" + name;
        break;
      }
    }
  }
  return map;
}

std::string json_text(std::string_view s) { return nlohmann::json(std::string{s}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The reset's failures are I/O errors with texts of their own: a category that keeps them.
class TextErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "usb_reset"; }
  std::string message(int code) const override {
    std::lock_guard lock{mutex_};
    return code >= 0 && static_cast<std::size_t>(code) < texts_.size() ? texts_[code] : "unknown error";
  }
  std::error_code make(std::string text) const {
    std::lock_guard lock{mutex_};
    auto at = std::find(texts_.begin(), texts_.end(), text);
    if (at == texts_.end()) at = texts_.insert(texts_.end(), std::move(text));
    return {static_cast<int>(at - texts_.begin()), *this};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> texts_;
};

std::error_code text_error(std::string text) {
  static TextErrorCategory category;
  return category.make(std::move(text));
}

Result<Response> reset_handler(const fs::path& sys, const Request& request) {
  auto body = json_object_body(request);
  std::optional<std::uint32_t> bus, dev;
  if (!body) {
    // A two-element array [bus_num, dev_num] is accepted as well.
    auto parsed = nlohmann::json::parse(request.body, nullptr, false);
    if (parsed.is_array() && parsed.size() == 2 && parsed[0].is_number_unsigned() && parsed[1].is_number_unsigned() &&
        parsed[0].get<std::uint64_t>() <= UINT32_MAX && parsed[1].get<std::uint64_t>() <= UINT32_MAX) {
      bus = parsed[0].get<std::uint32_t>();
      dev = parsed[1].get<std::uint32_t>();
    } else {
      return body.error().response();
    }
  } else {
    auto b = optional_u32(*body, "bus_num");
    auto d = optional_u32(*body, "dev_num");
    if (!b) return b.error().response();
    if (!d) return d.error().response();
    if (!*b || !*d) return Response::text(422, "missing field `bus_num` or `dev_num`");
    bus = *b;
    dev = *d;
  }
  if (auto error = reset_usb_device(sys, *bus, *dev))
    return fail(AppError::io(text_error(std::move(*error))));
  return Response::json(nlohmann::ordered_json{{"message", "USB device " + std::to_string(*bus) + "-" +
                                                                std::to_string(*dev) + " reset successfully"},
                                               {"success", true}}
                            .dump());
}

}  // namespace

std::vector<UsbDeviceEntry> list_usb_devices(const fs::path& sys) {
  std::vector<UsbDeviceEntry> out;
  std::error_code ec;
  fs::directory_iterator it{sys / "bus" / "usb" / "devices", ec};
  if (ec) return out;
  auto videos = video_map(sys);
  for (; it != fs::directory_iterator{}; it.increment(ec)) {
    if (ec) break;
    auto dir = it->path();
    auto bus = read_sysfs_u32(dir, "busnum");
    auto dev = read_sysfs_u32(dir, "devnum");
    if (!bus || !dev) continue;
    auto name = dir.filename().string();
    if (!valid_utf8(name)) continue;
    UsbDeviceEntry e;
    e.bus_num = *bus;
    e.dev_num = *dev;
    e.id_vendor = read_sysfs_attr(dir, "idVendor").value_or("");
    e.id_product = read_sysfs_attr(dir, "idProduct").value_or("");
    e.product = read_sysfs_attr(dir, "product");
    e.manufacturer = read_sysfs_attr(dir, "manufacturer");
    e.speed = read_sysfs_attr(dir, "speed");
    std::error_code aec;
    if (fs::exists(dir / "authorized", aec)) {
      if (auto text = read_sysfs_attr(dir, "authorized")) {
        std::string t = *text;
        t.erase(0, t.find_first_not_of(" \t\n\r"));
        auto v = parse_u32(t);
        if (v && *v <= 255) e.authorized = *v != 0;
      }
    }
    std::error_code lec;
    auto target = fs::read_symlink(dir / "driver", lec);
    if (!lec && target.has_filename()) e.driver = target.filename().string();
    if (auto v = videos.find(name); v != videos.end()) e.video_device = v->second;
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const UsbDeviceEntry& a, const UsbDeviceEntry& b) {
    return std::pair{a.bus_num, a.dev_num} < std::pair{b.bus_num, b.dev_num};
  });
  return out;
}

std::string usb_devices_json(const std::vector<UsbDeviceEntry>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    if (i) out += ",";
    out += "{\"bus_num\":" + std::to_string(d.bus_num) + ",\"dev_num\":" + std::to_string(d.dev_num) +
           ",\"id_vendor\":" + json_text(d.id_vendor) + ",\"id_product\":" + json_text(d.id_product);
    if (d.product) out += ",\"product\":" + json_text(*d.product);
    if (d.manufacturer) out += ",\"manufacturer\":" + json_text(*d.manufacturer);
    if (d.speed) out += ",\"speed\":" + json_text(*d.speed);
    if (d.authorized) out += std::string{",\"authorized\":"} + (*d.authorized ? "true" : "false");
    if (d.driver) out += ",\"driver\":" + json_text(*d.driver);
    if (d.video_device) out += ",\"video_device\":" + json_text(*d.video_device);
    out += "}";
  }
  return out + "]";
}

std::optional<std::string> reset_usb_device(const fs::path& sys, std::uint32_t bus, std::uint32_t dev) {
  auto id = std::to_string(bus) + "-" + std::to_string(dev);
  auto prefix = "USB reset failed for device " + id + ": ";
  std::error_code ec;
  fs::directory_iterator it{sys / "bus" / "usb" / "devices", ec};
  if (ec) return prefix + ec.message();
  std::optional<fs::path> found;
  for (; it != fs::directory_iterator{}; it.increment(ec)) {
    if (ec) break;
    if (read_sysfs_u32(it->path(), "busnum") == bus && read_sysfs_u32(it->path(), "devnum") == dev) {
      found = it->path();
      break;
    }
  }
  if (!found) return prefix + "USB device " + id + " not found in sysfs";
  auto authorized = *found / "authorized";
  if (!fs::exists(authorized, ec)) return prefix + "device " + id + " has no authorized attribute";
  auto write = [&](const char* value) -> std::optional<std::string> {
    std::ofstream out{authorized};
    if (!out) return std::string{"Permission denied or attribute not writable"};
    out << value;
    out.flush();
    if (!out) return std::string{"write failed"};
    return std::nullopt;
  };
  if (auto e = write("0")) return prefix + *e;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto e = write("1")) return prefix + *e;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!fs::exists(*found / "busnum", ec) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return std::nullopt;
}

namespace {

asio::awaitable<Result<Response>> list_route(fs::path sys, utils::BlockingPool* pool) {
  auto job = pool->run([sys] { return usb_devices_json(list_usb_devices(sys)); });
  auto json = co_await std::move(job);
  co_return Response::json(std::move(json));
}

asio::awaitable<Result<Response>> reset_route(fs::path sys, utils::BlockingPool* pool, Request request) {
  auto job = pool->run([sys, request = std::move(request)] { return reset_handler(sys, request); });
  auto answer = co_await std::move(job);
  co_return answer;
}

}  // namespace

void register_usb_device_routes(Routes& routes, fs::path sys, utils::BlockingPool* blocking) {
  routes.get("/api/devices/usb", [sys, blocking](Request) { return list_route(sys, blocking); });
  routes.post("/api/devices/usb/reset",
              [sys, blocking](Request r) { return reset_route(sys, blocking, std::move(r)); });
}

}  // namespace tessery::web::handlers
