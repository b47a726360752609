/*
 * Lists the capture devices of the machine and finds a remembered one again. Enumeration first
 * rules out nodes by name and sysfs text, without opening them, and then probes the rest in
 * parallel. Each probe opens its device on a detached worker, because a driver can block for good,
 * and the caller waits only up to a timeout. Workers still busy are recorded in a mutex-guarded
 * set shared by all calls, so a stuck node is not probed twice. The results are sorted by priority
 * and stripped of duplicates.
 */
#include "video/device/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "utils/log.hpp"
#include "video/debug_format.hpp"
#include "video/device/dv_timings.hpp"
#include "video/device/format_enum.hpp"

namespace tessery::video {
namespace fs = std::filesystem;
namespace {

auto logger() {
  static auto l = utils::get_logger("tessery::video::device::discovery");
  return l;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The top bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // stray continuation byte matches no pattern, gets 0 and is refused.
    std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

// A missing, unreadable, blank or non-UTF-8 file gives an empty string, so callers see such an
// attribute as unknown. Trimming also removes the newline that sysfs puts at the end.
std::string read_sysfs(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  auto text = ss.str();
  if (!valid_utf8(text)) return {};
  auto begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n\v\f") - begin + 1);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](auto w) { return text.find(w) != std::string_view::npos; });
}

bool is_video_node_name(const std::string& name) {
  return name.size() >= 5 && name.starts_with("video") && valid_utf8(name);
}

// Paths compared component by component, each component as bytes.
bool path_less(const std::string& a, const std::string& b) {
  // Empty parts are dropped and a root is kept as the first part, so /dev//video0 and /dev/video0/
  // both equal /dev/video0. Order is by bytes, not by number: video10 comes before video2.
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    for (const auto& c : fs::path(p)) {
      auto s = c.string();
      if (!s.empty() && s != "/")
        parts.push_back(s);
      else if (s == "/" && parts.empty())
        parts.push_back("/");
    }
    return parts;
  };
  return split(a) < split(b);
}

bool path_equal(const std::string& a, const std::string& b) {
  return !path_less(a, b) && !path_less(b, a);
}

/// Probes whose worker is still blocked in its driver, by back-end and node path. Shared by all
/// calls so that repeated listings against a hung driver leak neither threads nor descriptors.
std::mutex g_in_flight_mutex;
// Guarded by g_in_flight_mutex. The pointer is the back-end's address and serves only as an
// identity.
std::set<std::pair<const void*, std::string>> g_in_flight;

}  // namespace

VideoDeviceIdentity VideoDeviceIdentity::of(const VideoDeviceInfo& info) {
  return {info.path, info.name, info.driver, info.bus_info, info.card, info.is_capture_card};
}

// Returns the value of the first line that starts with the key followed directly by '=', in lower
// case. With key DRIVER, "DRIVER=UVCvideo" gives "uvcvideo", while "DRIVER_X=1" does not match.
std::optional<std::string> read_uevent_value(std::string_view uevent, std::string_view key) {
  std::size_t at = 0;
  while (at <= uevent.size()) {
    auto end = uevent.find('\n', at);
    auto line =
        uevent.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return ascii_lower(line.substr(key.size() + 1));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

// /dev/video12 gives 12. A name without a number, with trailing characters or with a number beyond
// 32 bits gives the largest value, so it loses against properly numbered nodes.
std::uint32_t video_node_index(std::string_view path) {
  auto name = fs::path(std::string(path)).filename().string();
  if (!name.starts_with("video")) return 4294967295u;
  std::string_view digits = std::string_view(name).substr(5);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size())
    return 4294967295u;
  return value;
}

// Used for log output: a directory that cannot be read simply gives an empty or shorter list.
std::vector<std::string> list_video_node_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (is_video_node_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<VideoDeviceInfo> probe_device_with_timeout(const std::string& path,
                                                         std::chrono::milliseconds timeout,
                                                         const VideoPlatform& platform) {
  {
    std::lock_guard lock(g_in_flight_mutex);
    // Insertion fails while an earlier worker still holds this node. The call then reports a
    // time-out at once instead of blocking a second thread on the same driver.
    if (!g_in_flight.insert({&platform.backend(), path}).second) {
      logger()->debug("An earlier probe of {} is still blocked in the driver; not probing again",
                      path);
      logger()->warn("Timed out probing video device: {}", path);
      return std::nullopt;
    }
  }
  // Shared by the caller and the worker through a shared_ptr, so whichever finishes last frees it.
  // A late worker can still write its outcome after the caller has gone.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<VideoDeviceInfo>> outcome;
    bool finished = false;
  };
  auto slot = std::make_shared<Slot>();
  const auto until = std::chrono::steady_clock::now() + timeout;
  try {
    // The worker may outlive this call (a driver stuck in open or an ioctl); it owns its copy of
    // the platform and leaves the in-flight set only when the driver has let it go.
    std::thread([slot, path, platform] {
      std::optional<Result<VideoDeviceInfo>> outcome;
      {
        // The inner scope destroys the device object before the node leaves the in-flight set, so
        // a new probe cannot overlap with this one's open device.
        auto device = open_video_device_readonly(path, platform);
        if (!device)
          outcome = std::unexpected(device.error());
        else
          outcome = enumerate_device_formats(*device, platform);
      }
      {
        // Done before the outcome is published. The other way round, a caller could receive its
        // result, probe again and be turned away by its own stale entry.
        std::lock_guard lock(g_in_flight_mutex);
        g_in_flight.erase({&platform.backend(), path});
      }
      {
        std::lock_guard lock(slot->mutex);
        slot->outcome = std::move(outcome);
        slot->finished = true;
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(g_in_flight_mutex);
    // No worker exists to remove the entry, and leaving it would block this node for the rest of
    // the process.
    g_in_flight.erase({&platform.backend(), path});
    return std::nullopt;
  }
  std::unique_lock lock(slot->mutex);
  // The predicate covers spurious wake-ups and a worker that finished before the wait began.
  if (!slot->cv.wait_until(lock, until, [&] { return slot->finished; })) {
    logger()->warn("Timed out probing video device: {}", path);
    return std::nullopt;
  }
  if (!slot->outcome) return std::nullopt;
  if (!*slot->outcome) {
    logger()->debug("Failed to get info for {}: {}", path, slot->outcome->error().message());
    return std::nullopt;
  }
  return std::move(**slot->outcome);
}

Result<std::vector<VideoDeviceInfo>> enumerate_video_devices(const VideoPlatform& platform) {
  logger()->debug("Enumerating video devices...");
  std::error_code ec;
  fs::directory_iterator dir(platform.dev_root, ec);
  // Failing to open the directory is an error, whereas a node that cannot be probed is only left
  // out of the list.
  if (ec) return fail(AppError::video(fmt::format("Failed to read /dev: {}", ec.message())));

  std::vector<std::string> candidates;
  for (fs::directory_iterator end; dir != end; dir.increment(ec)) {
    if (ec) break;
    auto node = dir->path().filename().string();
    if (!is_video_node_name(node)) continue;
    auto path = (platform.dev_root / node).string();
    logger()->debug("Found video device: {}", path);
    auto skip = [&] { logger()->debug("Skipping non-capture candidate (sysfs): {}", path); };
    auto lower_node = ascii_lower(node);
    // Codec nodes can carry their role in the node name, such as video-enc0, and are dropped
    // before sysfs is read.
    if (contains_any(lower_node, {"-enc", "-dec", "-codec", "-m2m", "-vepu", "-vdpu"})) {
      skip();
      continue;
    }
    auto sys = platform.sysfs_root / node;
    std::error_code sec;
    if (!fs::exists(sys, sec)) {
      logger()->debug("Skipping {}: no matching /sys/class/video4linux entry", path);
      continue;
    }
    auto name = ascii_lower(read_sysfs(sys / "name"));
    auto driver = read_uevent_value(read_sysfs(sys / "device/uevent"), "DRIVER");
    bool hint = contains_any(name, {"capture", "hdmi", "usb", "uvc", "ms2109", "ms2130",
                                    "macrosilicon", "tc358743", "grabber", "rkcif", "rk_hdmirx"}) ||
                (driver && contains_any(*driver, {"uvcvideo", "tc358743", "rkcif", "rk_hdmirx"}));
    // These drivers rule a node out even if its name gave a capture hint.
    if (driver && contains_any(*driver, {"rkvenc", "rkvdec", "vepu", "vdpu", "hantro", "mpp_",
                                         "rockchip-vpu"})) {
      skip();
      continue;
    }
    bool non_capture = contains_any(
        name, {"codec", "decoder", "encoder", "isp", "mem2mem", "m2m", "vbi", "radio", "metadata",
               "output", "rkisp-statistics", "rkisp-input-params", "rkisp_rawrd", "rkisp_rawwr"});
    // A capture hint outweighs the general words: a node named "hdmi output" stays because of
    // "hdmi", while "video output" is dropped.
    if (!hint && non_capture) {
      skip();
      continue;
    }
    candidates.push_back(path);
  }

  if (candidates.empty()) {
    logger()->warn(
        "No video probe candidates after sysfs filter; /dev={}, /sys/class/video4linux={}",
        debug_string_list(list_video_node_names(platform.dev_root)),
        debug_string_list(list_video_node_names(platform.sysfs_root)));
  } else {
    logger()->debug("Video probe candidates: {}", debug_string_list(candidates));
  }

  // Of the many nodes of one camera interface only the lowest-numbered one is probed, last.
  std::vector<std::string> probes;
  std::optional<std::string> rkcif;
  for (const auto& path : candidates) {
    auto node = fs::path(path).filename().string();
    auto driver =
        read_uevent_value(read_sysfs(platform.sysfs_root / node / "device/uevent"), "DRIVER");
    if (driver && driver->find("rkcif") != std::string::npos) {
      // Compared by number, so video4 wins over video11, which a text comparison would put first.
      if (!rkcif || video_node_index(path) < video_node_index(*rkcif)) rkcif = path;
    } else {
      probes.push_back(path);
    }
  }
  if (rkcif) probes.push_back(*rkcif);

  std::vector<std::future<std::optional<VideoDeviceInfo>>> running;
  try {
    // Each probe has its own thread, so several hung drivers cost about one timeout together
    // rather than one each. Capturing platform by reference works because futures from std::async
    // block in their destructor, so these threads end before this function returns.
    for (const auto& path : probes)
      running.push_back(std::async(std::launch::async, [path, &platform] {
        return probe_device_with_timeout(path, platform.probe_timeout, platform);
      }));
  } catch (const std::system_error& e) {
    // Probes already started still use platform, so they are waited for before the error is
    // returned.
    for (auto& r : running) r.wait();
    return fail(AppError::video(fmt::format("Failed to start probe threads: {}", e.what())));
  }

  std::vector<VideoDeviceInfo> devices;
  // running and probes share their order, so index i names the path in the log lines.
  for (std::size_t i = 0; i < running.size(); ++i) {
    std::optional<VideoDeviceInfo> info;
    try {
      info = running[i].get();
    } catch (...) {
      continue;  // a probe thread that ended abnormally
    }
    if (!info) {
      logger()->debug("Failed to probe {}", probes[i]);
      continue;
    }
    if (!info->capabilities.video_capture && !info->capabilities.video_capture_mplane) {
      logger()->debug("Skipping non-capture device: {}", probes[i]);
      continue;
    }
    logger()->info("Found capture device: {} ({}) - {} formats", info->name, info->driver,
                   info->formats.size());
    devices.push_back(std::move(*info));
  }

  // Higher priority comes first and ties are ordered by path, so the result does not depend on
  // directory order.
  std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return path_less(a.path, b.path);
  });
  std::vector<VideoDeviceInfo> unique;
  for (auto& d : devices) {
    // Only rkcif nodes are merged, and only on an equal, non-empty bus_info, since two empty
    // values say nothing about the hardware. The list is already sorted, so the best entry of a
    // group is kept.
    bool duplicate = ascii_iequals(d.driver, "rkcif") && !d.bus_info.empty() &&
                     std::ranges::any_of(unique, [&](const auto& u) {
                       return u.driver == d.driver && u.bus_info == d.bus_info;
                     });
    if (!duplicate) unique.push_back(std::move(d));
  }
  logger()->info("Found {} video capture devices", unique.size());
  return unique;
}

// Tries the criteria from most to least specific and returns a copy of the first hit. Because of
// the last fallback the result can be a different device; it is empty only for an empty list.
std::optional<VideoDeviceInfo> find_matching_device(const std::vector<VideoDeviceInfo>& devices,
                                                    const VideoDeviceIdentity& id) {
  auto first = [&](auto pred) -> std::optional<VideoDeviceInfo> {
    for (const auto& d : devices)
      if (pred(d)) return d;
    return std::nullopt;
  };
  // A blank field must not take part in matching, or it would pair with any device that lacks the
  // same information.
  auto blank = [](const std::string& s) {
    return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  };
  // A path match wins without a look at the other fields.
  if (auto d = first([&](const auto& d) { return path_equal(d.path, id.path); })) return d;
  if (!blank(id.bus_info))
    if (auto d = first([&](const auto& d) { return d.bus_info == id.bus_info; })) return d;
  if (!blank(id.driver) && !blank(id.card))
    if (auto d = first([&](const auto& d) { return d.driver == id.driver && d.card == id.card; }))
      return d;
  if (!blank(id.driver) && !blank(id.name))
    if (auto d = first([&](const auto& d) { return d.driver == id.driver && d.name == id.name; }))
      return d;
  if (id.is_capture_card)
    if (auto d = first([](const auto& d) { return d.is_capture_card; })) return d;
  if (devices.empty()) return std::nullopt;
  // With a list from enumerate_video_devices, the front is the device of highest priority.
  return devices.front();
}

}  // namespace tessery::video
