#include "diagnostics/system_info.hpp"

#include "utils/json_writer.hpp"
#include "utils/utf8.hpp"
#include "version.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

namespace tessery::diagnostics {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string_view trim(std::string_view s, std::string_view also = "") {
  auto drop = [&](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 ||
           also.find(c) != std::string_view::npos;
  };
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    auto start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (!f(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The fixed description of what this build supports.
struct Feature {
  const char* key;
  std::vector<std::string> backends;
};

const std::vector<Feature>& platform_features() {
  static const std::vector<Feature> features{
      {"video_capture", {"v4l2"}},
      {"encoder", {"software", "vaapi", "nvenc", "qsv", "amf", "rkmpp", "v4l2m2m"}},
      {"hid", {"otg", "ch9329", "none"}},
      {"atx", {"gpio", "usb_relay", "serial", "wol", "none"}},
      {"msd", {"configfs"}},
      {"otg", {"configfs"}},
      {"audio", {"alsa"}},
      {"rustdesk", {"builtin"}},
      {"diagnostics", {"linux"}},
      {"extensions", {"linux"}},
      {"service_installation", {"systemd"}},
  };
  return features;
}

const char* atx_driver_label(config::AtxDriver d) {
  switch (d) {
    case config::AtxDriver::gpio:
      return "Gpio";
    case config::AtxDriver::usbrelay:
      return "UsbRelay";
    case config::AtxDriver::serial:
      return "Serial";
    case config::AtxDriver::none:
      return "None";
  }
  return "None";
}

const char* hid_backend_label(config::HidBackendKind k) {
  switch (k) {
    case config::HidBackendKind::otg:
      return "Otg";
    case config::HidBackendKind::ch9329:
      return "Ch9329";
    case config::HidBackendKind::none:
      return "None";
  }
  return "None";
}

void write_capability(utils::JsonWriter& w, const char* key, bool available,
                      const std::optional<std::string>& backend) {
  w.key(key).begin_object().key("available").value(available).key("backend").value(backend);
  w.end_object();
}

}  // namespace

MemoryInfo parse_meminfo(std::string_view text) {
  std::uint64_t total = 0, available = 0;
  for_each_line(text, [&](std::string_view line) {
    auto value = [&] {
      auto w = words(line);
      if (w.size() < 2) return std::uint64_t{0};
      return parse_u64(w[1]).value_or(0) * 1024;
    };
    if (line.starts_with("MemTotal:"))
      total = value();
    else if (line.starts_with("MemAvailable:"))
      available = value();
    return total == 0 || available == 0;
  });
  return {total, total > available ? total - available : 0};
}

std::string cpu_model(const std::optional<std::string>& cpuinfo,
                      const std::optional<std::string>& device_tree_model) {
  std::size_t processors = 0;
  if (cpuinfo) {
    bool looked = false;
    std::optional<std::string> model;
    for_each_line(*cpuinfo, [&](std::string_view line) {
      if (line.starts_with("processor")) ++processors;
      if (!looked && (line.starts_with("model name") || line.starts_with("Model"))) {
        looked = true;
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          auto rest = line.substr(colon + 1);
          auto value = trim(rest.substr(0, rest.find(':')));
          if (!value.empty()) model = utils::lossy_utf8(value);
        }
      }
      return true;
    });
    if (model) return *model;
  }
  if (device_tree_model) {
    auto text = utils::lossy_utf8(*device_tree_model);
    auto name = trim(text, std::string_view{"\0", 1});
    if (!name.empty()) return std::string{name};
  }
  if (cpuinfo && processors > 0) return fmt::format("{} {}C", "aarch64", processors);
  return "aarch64";
}

float CpuSampler::sample(std::string_view line) {
  if (!line.starts_with("cpu ")) return 0;
  auto w = words(line);
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 1; i < w.size() && i <= 8; ++i)
    if (auto v = parse_u64(w[i])) numbers.push_back(*v);
  if (numbers.size() < 4) return 0;
  std::uint64_t idle = numbers[3] + (numbers.size() > 4 ? numbers[4] : 0);
  std::uint64_t total = 0;
  for (auto v : numbers) total += v;
  std::uint64_t prev_idle, prev_total;
  {
    std::lock_guard lock{mutex_};
    prev_idle = std::exchange(idle_, idle);
    prev_total = std::exchange(total_, total);
  }
  if (total <= prev_total) return 0;
  double d_idle = idle > prev_idle ? static_cast<double>(idle - prev_idle) : 0.0;
  double d_total = static_cast<double>(total - prev_total);
  return static_cast<float>((1.0 - d_idle / d_total) * 100.0);
}

std::vector<InterfaceAddress> network_addresses(const fs::path& net_class) {
  std::set<std::string> up;
  std::error_code ec;
  for (fs::directory_iterator it{net_class, ec}, end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name == "lo" || utils::lossy_utf8(name) != name) continue;
    auto state = read_file(it->path() / "operstate");
    if (state && trim(*state) == "up") up.insert(name);
  }
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    std::string name = a->ifa_name;
    if (name == "lo" || !up.contains(name)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      auto first_octet = ntohl(in->sin_addr.s_addr) >> 24;
      if (first_octet == 127) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = in6->sin6_addr.s6_addr;
      bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
      if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
          link_local)
        continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    InterfaceAddress entry{name, text};
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<DiskSpace> disk_space(const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  DiskSpace d;
  d.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_bsize;
  d.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_bsize;
  d.used = d.total - d.available;
  return d;
}

std::string host_name() {
  char buffer[256];
  if (::gethostname(buffer, sizeof buffer) != 0) return "unknown";
  buffer[sizeof buffer - 1] = '\0';
  return utils::lossy_utf8(buffer);
}

std::string system_info_json(const config::AppConfig& config, const SystemSources& sources,
                             CpuSampler& cpu, const std::vector<std::string>& serial_ports) {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object();
  w.key("version").value(kVersion).key("build_date").value(kBuildDate);
  w.key("initialized").value(config.initialized);

  w.key("platform").begin_object().key("mode").value("linux").key("mode_label").value("Linux");
  for (const auto& f : platform_features()) {
    w.key(f.key).begin_object().key("available").value(true).key("backends").value(f.backends);
    w.end_object();
  }
  w.end_object();

  // Every profile feature is available in this build, so no capability carries a reason.
  w.key("capabilities").begin_object();
  write_capability(w, "video", config.video.device.has_value(), config.video.device);
  write_capability(w, "hid", config.hid.backend != config::HidBackendKind::none,
                   std::string{hid_backend_label(config.hid.backend)});
  write_capability(w, "msd", config.msd.enabled, std::nullopt);
  write_capability(w, "atx", config.atx.enabled,
                   config.atx.enabled
                       ? std::optional<std::string>{fmt::format(
                             "power: {}, reset: {}", atx_driver_label(config.atx.power.driver),
                             atx_driver_label(config.atx.reset.driver))}
                       : std::nullopt);
  write_capability(w, "audio", config.audio.enabled, config.audio.device);
  write_capability(w, "rustdesk", config.rustdesk.enabled, std::nullopt);
  w.end_object();

  if (auto disk = disk_space(config.msd.msd_dir)) {
    w.key("disk_space").begin_object().key("total").value(disk->total);
    w.key("available").value(disk->available).key("used").value(disk->used).end_object();
  }

  auto memory = parse_meminfo(read_file(sources.meminfo).value_or(""));
  auto stat = read_file(sources.stat);
  float load = 0;
  if (stat) load = cpu.sample(std::string_view{*stat}.substr(0, stat->find('\n')));
  w.key("device_info").begin_object();
  w.key("hostname").value(host_name());
  w.key("cpu_model")
      .value(cpu_model(read_file(sources.cpuinfo), read_file(sources.device_tree_model)));
  w.key("cpu_usage").value(load);
  w.key("memory_total").value(memory.total).key("memory_used").value(memory.used);
  std::string addresses = "[";
  for (const auto& a : network_addresses(sources.net_class)) {
    if (addresses.size() > 1) addresses += ',';
    utils::JsonWriter item{addresses};
    item.begin_object().key("interface").value(a.interface).key("ip").value(a.ip).end_object();
  }
  addresses += ']';
  w.key("network_addresses").raw(addresses);
  w.key("serial_ports").value(serial_ports);
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace tessery::diagnostics
