#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "v4l2/ioctl.hpp"
#include "v4l2/raw.hpp"
#include "video/device/dv_timings.hpp"
#include "video/pixel_format.hpp"
#include "video/platform.hpp"

namespace tessery::video {

/// The bridge sub-device node and its kind, when the capture path has one.
using SubdevSpec = std::pair<std::string, std::optional<CsiBridgeKind>>;

/// One running capture stream: format negotiated, buffers mapped and queued, streaming on.
/// Owned by one capture loop and used by one thread at a time; destroying it stops streaming and
/// releases every kernel resource.
class CaptureStream {
 public:
  CaptureStream(CaptureStream&&) noexcept = default;
  CaptureStream& operator=(CaptureStream&& other) noexcept;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  ~CaptureStream();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t stride() const { return stride_; }
  PixelFormat format() const { return format_; }
  std::uint32_t queue_type() const { return queue_type_; }
  /// For the callers' own signal probes.
  const v4l2::Fd& subdev_fd() const { return subdev_fd_; }
  std::optional<CsiBridgeKind> bridge_kind() const { return bridge_kind_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::size_t buffer_count() const { return buffers_.size(); }

 private:
  CaptureStream() = default;
  friend Result<CaptureStream> open_capture_stream(const std::string&, std::uint32_t, std::uint32_t,
                                                   PixelFormat, std::uint32_t, std::uint32_t,
                                                   std::optional<SubdevSpec>, const VideoPlatform&);
  friend Result<> requeue_capture_buffer(CaptureStream&, std::uint32_t);
  friend void drop_capture_stream(CaptureStream&);
  friend struct CaptureAccess;

  std::vector<std::vector<v4l2::PlaneMapping>> buffers_;
  std::chrono::milliseconds timeout_{2000};
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t queue_type_ = v4l2::kCaptureQueue;
  v4l2::Fd fd_;
  std::uint32_t stride_ = 0;
  v4l2::Fd subdev_fd_;
  std::optional<CsiBridgeKind> bridge_kind_;
  PixelFormat format_ = PixelFormat::Mjpeg;
};

/// Opens `path` (and the bridge `subdev` first, when given) at the detected or requested mode.
/// Fails with VideoError texts, or CaptureNoSignal with a reason key when a bridge has no signal.
/// Blocks as long as the driver does; `fps` 0 keeps the device's rate.
Result<CaptureStream> open_capture_stream(const std::string& path, std::uint32_t width,
                                          std::uint32_t height, PixelFormat format,
                                          std::uint32_t fps, std::uint32_t buffer_count,
                                          std::optional<SubdevSpec> subdev,
                                          const VideoPlatform& platform = default_video_platform());

/// The DV step on an HDMI-receiver video node: the detected mode, or CaptureNoSignal.
Result<VideoNodeMode> apply_video_node_dv_timings(const v4l2::Fd& fd);

/// Hands buffer `index` back to the driver: "Failed to queue buffer: ...".
Result<> requeue_capture_buffer(CaptureStream& stream, std::uint32_t index);
Result<> queue_all_capture_buffers(CaptureStream& stream);

/// The tear-down a destroyed stream runs; each failing step is logged and the next one taken.
void drop_capture_stream(CaptureStream& stream);

/// A video node whose driver is an HDMI receiver: "rk_hdmirx", "tc358743" or "rkcif..." (ASCII
/// case ignored).
bool is_hdmi_receiver_driver(std::string_view driver);

}  // namespace tessery::video
