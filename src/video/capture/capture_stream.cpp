/*
 * Opens a V4L2 capture device, negotiates its format, maps its buffers and starts streaming, and
 * undoes all that when the stream is dropped. For HDMI sources the signal is checked first, on the
 * bridge subdevice if one is given, otherwise on the video node of a known receiver driver, and
 * the detected size replaces the requested one. A missing signal is reported as its own kind of
 * error, apart from device failures. Once the stream record holds the descriptor, its destructor
 * does the cleanup on every early return.
 */
#include "video/capture/capture_stream.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "utils/log.hpp"
#include "v4l2/error.hpp"
#include "video/device_info.hpp"

namespace tessery::video {
namespace {

auto logger() {
  static auto l = utils::get_logger("tessery::video::capture::stream");
  return l;
}

std::string os_text(int e) { return std::system_category().message(e); }

// An empty `what` selects the general message without the path; otherwise the error starts with
// `what` and the path. The mode 0666 has no effect, as O_RDWR alone creates no file.
Result<v4l2::Fd> open_node(v4l2::Raw& raw, const std::string& path, std::string_view what) {
  auto fd = v4l2::Fd::open(raw, path, O_RDWR, 0666);
  if (!fd) {
    if (what.empty())
      return fail(AppError::video(fmt::format("Failed to open device: {}", os_text(fd.error()))));
    return fail(AppError::video(fmt::format("{} {}: {}", what, path, os_text(fd.error()))));
  }
  return std::move(*fd);
}

}  // namespace

// The first two names must match whole, while "rkcif" is a prefix, so "rkcif_mipi" matches too. A
// match makes `open_capture_stream` ask the video node for its DV timings when no subdevice is
// given.
bool is_hdmi_receiver_driver(std::string_view driver) {
  auto d = ascii_lower(driver);
  return d == "rk_hdmirx" || d == "tc358743" || d.starts_with("rkcif");
}

// The stream held so far is torn down before any member is overwritten, because the teardown needs
// its own descriptor, queue type and mappings.
CaptureStream& CaptureStream::operator=(CaptureStream&& other) noexcept {
  if (this != &other) {
    drop_capture_stream(*this);
    buffers_ = std::move(other.buffers_);
    timeout_ = other.timeout_;
    width_ = other.width_;
    height_ = other.height_;
    queue_type_ = other.queue_type_;
    fd_ = std::move(other.fd_);
    stride_ = other.stride_;
    subdev_fd_ = std::move(other.subdev_fd_);
    bridge_kind_ = other.bridge_kind_;
    format_ = other.format_;
  }
  return *this;
}

CaptureStream::~CaptureStream() { drop_capture_stream(*this); }

// The order matters: streaming stops before the planes are unmapped, and they are unmapped before
// the buffers are released, as a driver may refuse to free mapped ones. The descriptor goes last
// because the other steps use it. A failed step is logged and the rest still run. Without a
// descriptor nothing is done.
void drop_capture_stream(CaptureStream& s) {
  if (!s.fd_) return;
  if (auto r = v4l2::streamoff(s.fd_, s.queue_type_); !r)
    logger()->debug("Failed to stop capture stream: {}", r.error().text);
  if (auto r = v4l2::unsubscribe_all(s.fd_); !r)
    logger()->debug("Failed to unsubscribe V4L2 events: {}", r.error().text);
  for (auto& buffer : s.buffers_)
    for (auto& plane : buffer)
      if (auto r = plane.unmap(); !r)
        logger()->error("Error while unmapping plane: {}", r.error().text);
  s.buffers_.clear();
  if (auto r = v4l2::reqbufs(s.fd_, s.queue_type_, v4l2::kMemoryMmap, 0); !r)
    logger()->debug("Failed to release capture buffers: {}", r.error().text);
  s.fd_.reset();
  s.subdev_fd_.reset();
}

// Hands one buffer back to the driver, describing each plane by its full mapped length. An index
// beyond the mapped buffers throws std::out_of_range rather than returning an error.
Result<> requeue_capture_buffer(CaptureStream& s, std::uint32_t index) {
  v4l2::QueueRequest req{
      .index = index, .type = s.queue_type_, .memory = v4l2::kMemoryMmap, .planes = {}};
  for (const auto& plane : s.buffers_.at(index))
    req.planes.push_back({static_cast<std::uint32_t>(plane.length()), 0, 0});
  if (auto r = v4l2::qbuf(s.fd_, req); !r)
    return fail(AppError::video(fmt::format("Failed to queue buffer: {}", r.error().text)));
  return {};
}

// Stops at the first failure; buffers queued before it stay with the driver.
Result<> queue_all_capture_buffers(CaptureStream& s) {
  for (std::uint32_t i = 0; i < s.buffer_count(); ++i)
    if (auto r = requeue_capture_buffer(s, i); !r) return r;
  return {};
}

// Reads the timings of the incoming signal, sets them on the node and returns size and frame rate.
// A failed query, an unexpected timing type or a tiny picture all end as a no-signal error;
// failing to set the timings does not, since the queried size is still usable.
Result<VideoNodeMode> apply_video_node_dv_timings(const v4l2::Fd& fd) {
  auto t = v4l2::query_dv_timings(fd);
  if (!t) {
    auto kind = dv_errno_status(t.error().errnum);
    logger()->info("VIDIOC_QUERY_DV_TIMINGS failed: {} -> SignalStatus::{}", t.error().text,
                   signal_kind_name(kind));
    return fail(AppError::capture_no_signal(std::string(signal_reason_key(kind))));
  }
  const auto bt = t->bt;
  if (t->type != V4L2_DV_BT_656_1120) {
    logger()->warn("QUERY_DV_TIMINGS returned unknown type {}, treating as NoSignal",
                   std::uint32_t{t->type});
    return fail(AppError::capture_no_signal("no_signal"));
  }
  // One small side is enough: 1920x64 is refused, 65x65 passes.
  if (bt.width <= 64 || bt.height <= 64) {
    logger()->warn("QUERY_DV_TIMINGS returned degenerate {}x{}, treating as NoSignal", bt.width,
                   bt.height);
    return fail(AppError::capture_no_signal("no_signal"));
  }
  if (auto r = v4l2::s_dv_timings(fd, *t); !r)
    logger()->debug("VIDIOC_S_DV_TIMINGS failed ({}), continuing with queried timings for S_FMT",
                    r.error().text);
  // The totals include blanking, because the pixel clock runs through it too: 1920+88+44+148 =
  // 2200 by 1080+4+5+36 = 1125 at 148500000 Hz gives 60 fps. The product is taken in double, as it
  // could overflow 32 bits. With a zero clock or total the rate stays empty.
  std::uint32_t total_w = bt.width + bt.hfrontporch + bt.hsync + bt.hbackporch;
  std::uint32_t total_h = bt.height + bt.vfrontporch + bt.vsync + bt.vbackporch;
  VideoNodeMode mode{bt.width, bt.height, std::nullopt};
  if (bt.pixelclock && total_w && total_h)
    mode.fps = static_cast<double>(bt.pixelclock) / (static_cast<double>(total_w) * total_h);
  logger()->info("DV timings locked: {}x{} @ {} (pix_clk={})", bt.width, bt.height,
                 mode.fps ? fmt::format("{:.2f} fps", *mode.fps) : std::string("?fps"),
                 static_cast<std::uint64_t>(bt.pixelclock));
  return mode;
}

// `width` and `height` count only when no DV timings were found, and `format`, `fps` and
// `buffer_count` are requests the driver may change, so callers must read the results from the
// stream.
Result<CaptureStream> open_capture_stream(const std::string& path, std::uint32_t width,
                                          std::uint32_t height, PixelFormat format,
                                          std::uint32_t fps, std::uint32_t buffer_count,
                                          std::optional<SubdevSpec> subdev,
                                          const VideoPlatform& platform) {
  v4l2::Raw& raw = platform.backend();
  v4l2::Fd subdev_fd;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dv_size;

  if (subdev) {
    const auto& subdev_path = subdev->first;
    auto fd = open_node(raw, subdev_path, "Failed to open CSI bridge subdev");
    if (!fd) return std::unexpected(fd.error());
    subdev_fd = std::move(*fd);
    auto status = query_dv_timings(subdev_fd, subdev->second.value_or(CsiBridgeKind::Unknown));
    // Returns before the video node is even opened, so a missing signal leaves the capture queue
    // untouched.
    if (!status.is_locked()) {
      logger()->debug("Subdev {} reports no signal ({}) — refusing STREAMON", subdev_path,
                      signal_kind_name(status.kind));
      return fail(AppError::capture_no_signal(std::string(signal_reason_key(status.kind))));
    }
    const auto& mode = *status.mode;
    logger()->info("Subdev {} locked: {}x{} @ {}Hz", subdev_path, mode.width, mode.height,
                   mode.pixelclock);
    if (auto r = v4l2::s_dv_timings(subdev_fd, mode.timings); r)
      logger()->debug("S_DV_TIMINGS ok on subdev");
    else
      logger()->debug("S_DV_TIMINGS failed on subdev ({}), continuing with queried mode",
                      r.error().text);
    if (auto r = v4l2::subscribe_source_change(subdev_fd); !r)
      logger()->debug("subdev SOURCE_CHANGE subscribe failed: {}", r.error().text);
    // Having a size here also skips the timing query on the video node below.
    dv_size = std::pair{mode.width, mode.height};
  }

  auto opened = open_node(raw, path, "");
  if (!opened) return std::unexpected(opened.error());
  v4l2::Fd fd = std::move(*opened);

  auto cap = v4l2::querycap(fd);
  if (!cap)
    return fail(AppError::video(fmt::format("Failed to query capabilities: {}", cap.error().text)));
  auto bits = DeviceCapabilities::effective_bits(cap->capabilities, cap->device_caps);
  std::uint32_t queue;
  // Multi-planar is tested first, so a device offering both kinds uses that queue.
  if (bits & V4L2_CAP_VIDEO_CAPTURE_MPLANE)
    queue = v4l2::kCaptureMplaneQueue;
  else if (bits & V4L2_CAP_VIDEO_CAPTURE)
    queue = v4l2::kCaptureQueue;
  else
    return fail(AppError::video("Device does not support capture queues"));

  bool receiver = is_hdmi_receiver_driver(cap->driver);
  if (receiver && !dv_size) {
    auto mode = apply_video_node_dv_timings(fd);
    if (!mode) return std::unexpected(mode.error());
    dv_size = std::pair{mode->width, mode->height};
  }

  // The current plane layout is passed on when setting the format. If it cannot be read, or
  // reports a zero size, a receiver with a locked signal goes on with an empty layout; for other
  // devices a failed read is an error, and a zero size still passes its planes on.
  std::vector<v4l2::PlaneLayout> layouts;
  auto current = v4l2::g_fmt(fd, queue);
  if (current && current->width != 0 && current->height != 0) {
    layouts = current->planes;
  } else if (receiver && dv_size) {
    // A locked bridge: some drivers cannot report a format until the DV mode is set.
  } else if (!current) {
    return fail(
        AppError::video(fmt::format("Failed to get device format: {}", current.error().text)));
  } else {
    layouts = current->planes;
  }

  // The signal's size wins: a request for 1280x720 on a locked 1920x1080 source asks for
  // 1920x1080.
  v4l2::Format wanted{dv_size ? dv_size->first : width, dv_size ? dv_size->second : height,
                      pixel_format_fourcc(format), layouts};
  auto set = v4l2::s_fmt(fd, queue, wanted);
  if (!set)
    return fail(AppError::video(fmt::format("Failed to set device format: {}", set.error().text)));

  CaptureStream s;
  // Taken from the driver's answer, not from `wanted`, since S_FMT may adjust what was asked. A
  // pixel format with no known match falls back to the requested one.
  s.width_ = set->width;
  s.height_ = set->height;
  s.format_ = pixel_format_from_fourcc(set->pixelformat).value_or(format);
  // A line length of 0 is no layout either: raw frames would never match their expected size.
  s.stride_ = !set->planes.empty() && set->planes[0].bytesperline != 0
                  ? set->planes[0].bytesperline
                  : set->width * bytes_per_pixel(s.format_);
  s.queue_type_ = queue;
  s.timeout_ = platform.capture_timeout;
  s.bridge_kind_ = subdev ? subdev->second : std::nullopt;

  // Zero leaves the device's rate alone; 30 asks for an interval of 1/30 second. No failure here
  // is fatal, and the three codes that mean the call is unsupported are not even logged.
  if (fps != 0) {
    if (auto r = v4l2::s_parm(fd, queue, {1, fps}); !r) {
      int e = r.error().errnum;
      if (e != ENOTTY && e != ENOSYS && e != EOPNOTSUPP)
        logger()->warn("Failed to set hardware FPS: ioctl error: {}", r.error().text);
    }
  }

  // The driver may grant another number than asked, so the loop below runs to `*granted`.
  auto granted = v4l2::reqbufs(fd, queue, v4l2::kMemoryMmap, buffer_count);
  if (!granted)
    return fail(
        AppError::video(fmt::format("Failed to request buffers: {}", granted.error().text)));
  if (*granted == 0) return fail(AppError::video("Driver returned zero capture buffers"));

  // From here on a failure must also release the driver's buffers: the stream record owns them.
  s.fd_ = std::move(fd);
  // Kept open with the stream, because closing it would end its event subscription.
  s.subdev_fd_ = std::move(subdev_fd);
  for (std::uint32_t i = 0; i < *granted; ++i) {
    auto info = v4l2::querybuf(s.fd_, queue, i);
    if (!info)
      return fail(
          AppError::video(fmt::format("Failed to query buffer {}: {}", i, info.error().text)));
    if (info->planes.empty())
      return fail(AppError::video(fmt::format("Driver returned zero planes for buffer {}", i)));
    std::vector<v4l2::PlaneMapping> planes;
    for (const auto& p : info->planes) {
      auto m = v4l2::map_plane(s.fd_, p.mem_offset, p.length);
      if (!m)
        return fail(
            AppError::video(fmt::format("Failed to mmap buffer {}: {}", i, m.error().text)));
      planes.push_back(std::move(*m));
    }
    // Added in driver order, so a position in `buffers_` is the driver's buffer index, which
    // `requeue_capture_buffer` relies on.
    s.buffers_.push_back(std::move(planes));
  }

  // Queued before streaming starts, so the driver has buffers to fill from the first frame.
  if (auto r = queue_all_capture_buffers(s); !r) return std::unexpected(r.error());
  if (auto r = v4l2::streamon(s.fd_, queue); !r)
    return fail(AppError::video(fmt::format("Failed to start capture stream: {}", r.error().text)));

  // With a subdevice, source changes were already subscribed to there.
  if (!s.subdev_fd_) {
    if (auto r = v4l2::subscribe_event(s.fd_, V4L2_EVENT_SOURCE_CHANGE, 0, 0); r)
      logger()->debug("Subscribed to V4L2_EVENT_SOURCE_CHANGE on video node");
    else
      logger()->debug(
          "V4L2_EVENT_SOURCE_CHANGE subscription unavailable on video node ({}), falling back to "
          "timeout-based restart",
          r.error().text);
  }
  return s;
}

}  // namespace tessery::video
