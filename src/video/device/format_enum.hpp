#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "v4l2/ioctl.hpp"
#include "v4l2/raw.hpp"
#include "video/device_info.hpp"
#include "video/platform.hpp"

namespace tessery::video {

/// A video node opened read-only; the record owns the descriptor.
struct OpenVideoDevice {
  std::string path;
  v4l2::Fd fd;
};

/// "Failed to open device {path}: {system error}".
Result<OpenVideoDevice> open_video_device_readonly(
    const std::string& path, const VideoPlatform& platform = default_video_platform());

/// Describes one open node: identity, capabilities, bridge sub-device and signal, formats with
/// sizes and rates, capture-card flag and ranking score. Never streams or sets a format. Blocks
/// as long as the driver does; the descriptor stays the caller's.
Result<VideoDeviceInfo> enumerate_device_formats(
    const OpenVideoDevice& device, const VideoPlatform& platform = default_video_platform());

/// "Failed to query capabilities: ioctl error: ..." on failure.
Result<DeviceCapabilities> query_capabilities(const v4l2::Fd& fd);
std::optional<v4l2::Format> get_capture_format(const v4l2::Fd& fd);
std::optional<double> current_frame_rate(const v4l2::Fd& fd);
std::vector<double> current_mode_frame_rates(const v4l2::Fd& fd);

struct ActiveMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<double> fps;
};
std::optional<ActiveMode> current_active_mode(const v4l2::Fd& fd);

/// Finite, positive, two decimals, descending, no two values within 0.01.
std::vector<double> normalize_fps_list(std::vector<double> values);

}  // namespace tessery::video
