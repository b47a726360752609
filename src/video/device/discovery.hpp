#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "video/device_info.hpp"
#include "video/platform.hpp"

namespace tessery::video {

/// The fields by which a lost device is found again.
struct VideoDeviceIdentity {
  std::string path;
  std::string name;
  std::string driver;
  std::string bus_info;
  std::string card;
  bool is_capture_card = false;

  static VideoDeviceIdentity of(const VideoDeviceInfo& info);
};

/// The capture devices of the board, best first. Filters nodes by their sysfs entries, probes the
/// rest in parallel (each with the platform's probe time-out, 10 s in production) and ranks them.
/// Blocks the calling thread until every probe has answered or timed out. A node whose earlier
/// probe is still stuck in its driver is not probed again: it counts as timed out at once. The
/// only error is "Failed to read /dev: ..." when the device directory cannot be listed.
Result<std::vector<VideoDeviceInfo>> enumerate_video_devices(
    const VideoPlatform& platform = default_video_platform());

/// The entry that best matches a remembered device: same path, then bus, then driver and card,
/// then driver and name, then any capture card, then the first entry; nothing for an empty list.
std::optional<VideoDeviceInfo> find_matching_device(const std::vector<VideoDeviceInfo>& devices,
                                                    const VideoDeviceIdentity& identity);

// Building blocks, exposed for tests.
std::optional<VideoDeviceInfo> probe_device_with_timeout(const std::string& path,
                                                         std::chrono::milliseconds timeout,
                                                         const VideoPlatform& platform);
std::optional<std::string> read_uevent_value(std::string_view uevent, std::string_view key);
/// The number after "video"; names without one count as 4294967295.
std::uint32_t video_node_index(std::string_view path);
std::vector<std::string> list_video_node_names(const std::filesystem::path& dir);

}  // namespace tessery::video
