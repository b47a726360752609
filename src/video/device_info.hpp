#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "video/pixel_format.hpp"
#include "video/resolution.hpp"

namespace tessery::video {

/// One frame size that a device offers for one format.
struct ResolutionInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Finite, > 0, two decimals, descending, no two values within 0.01; may be empty.
  std::vector<double> fps;
  friend bool operator==(const ResolutionInfo&, const ResolutionInfo&) = default;
};

/// One pixel format that a device offers; sizes are ordered by pixel count, largest first.
struct FormatInfo {
  PixelFormat format = PixelFormat::Mjpeg;
  std::string description;
  std::vector<ResolutionInfo> resolutions;
  friend bool operator==(const FormatInfo&, const FormatInfo&) = default;
};

/// The five capability flags that matter, from the effective V4L2 capability bits.
struct DeviceCapabilities {
  bool video_capture = false;
  bool video_capture_mplane = false;
  bool video_output = false;
  bool streaming = false;
  bool read_write = false;

  /// `capabilities` and `device_caps` as QUERYCAP returns them; the device word counts when
  /// the capabilities word has V4L2_CAP_DEVICE_CAPS (bit 31).
  static DeviceCapabilities from_bits(std::uint32_t capabilities, std::uint32_t device_caps);
  static std::uint32_t effective_bits(std::uint32_t capabilities, std::uint32_t device_caps);
  friend bool operator==(const DeviceCapabilities&, const DeviceCapabilities&) = default;
};

/// The capture queue of a device: single-planar (1) first, then multi-planar (9); 0 for none.
std::uint32_t capture_queue_type(const DeviceCapabilities& caps);

/// The kind of an HDMI-to-CSI bridge sub-device.
enum class CsiBridgeKind : std::uint8_t { Rk628, RkHdmirx, Tc358743, Unknown };

/// "Rk628", "RkHdmirx", "Tc358743", "Unknown".
std::string_view bridge_kind_name(CsiBridgeKind kind);
/// The lower-case form kept in `VideoDeviceInfo::bridge_kind`.
std::string bridge_kind_text(CsiBridgeKind kind);
/// "rk628", "rkhdmirx", "tc358743"; anything else is Unknown.
CsiBridgeKind bridge_kind_from_text(std::string_view text);

/// One V4L2 capture device as format enumeration describes it. A plain value: copies are deep.
struct VideoDeviceInfo {
  std::string path;
  std::string name;
  std::string driver;
  std::string bus_info;
  std::string card;
  /// Ordered by format priority, highest first; equal priorities keep the device's order.
  std::vector<FormatInfo> formats;
  std::optional<std::string> subdev;
  /// Set exactly when `subdev` is set.
  std::optional<std::string> bridge_kind;
  std::uint32_t priority = 0;
  DeviceCapabilities capabilities;
  bool is_capture_card = false;
  bool has_signal = true;
  friend bool operator==(const VideoDeviceInfo&, const VideoDeviceInfo&) = default;
};

}  // namespace tessery::video
