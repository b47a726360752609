/*
 * Builds the full description of an open video node: its identity, signal state, formats with
 * sizes and rates, and a rank. enumerate_device_formats drives it and sends HDMI bridge nodes down
 * one path and all other nodes down another. The ordinary path walks the driver's format, size and
 * interval lists and falls back to the active mode where these are not supported; the bridge path
 * gives every format the one mode of the HDMI source. The signal must be read before the formats,
 * and the formats before the rank, because each step uses the result of the one before. Nothing
 * here sets a format on the device.
 */
#include "video/device/format_enum.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "utils/log.hpp"
#include "v4l2/error.hpp"
#include "video/debug_format.hpp"
#include "video/device/dv_timings.hpp"

namespace tessery::video {
namespace fs = std::filesystem;
namespace {

auto logger() {
  static auto l = utils::get_logger("tessery::video::device::formats");
  return l;
}

// These errors mean that the driver lacks the ioctl, which calls for a fallback. EINVAL is kept
// apart because it is the normal end of a V4L2 list.
bool enumeration_unsupported(int e) { return e == ENOTTY || e == ENOSYS || e == EOPNOTSUPP; }

// A file that cannot be opened gives nothing, while a blank one gives an empty string. Trimming
// removes the newline that ends a sysfs attribute.
std::optional<std::string> read_trimmed(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto text = ss.str();
  auto begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) return std::string{};
  return text.substr(begin, text.find_last_not_of(" \t\r\n\v\f") - begin + 1);
}

struct FormatWalk {
  std::uint32_t fourcc;
  std::string description;
};

/// next_format_descriptor over the whole list; a failure other than EINVAL ends it with an error
/// log.
std::vector<FormatWalk> format_descriptors(const v4l2::Fd& fd, std::uint32_t queue) {
  std::vector<FormatWalk> out;
  // V4L2 lists have no length, so the index climbs until the driver refuses it. Entries read
  // before a failure are kept.
  for (std::uint32_t i = 0;; ++i) {
    auto d = v4l2::enum_fmt(fd, queue, i);
    if (!d) {
      if (d.error().errnum != EINVAL)
        logger()->error("Unexpected return value for VIDIOC_ENUM_FMT!");
      break;
    }
    out.push_back({d->pixelformat, d->description});
  }
  return out;
}

struct Bridge {
  std::string node;
  CsiBridgeKind kind;
};

// Identifies bridges by the text in each sub-device's sysfs "name" file, compared in lower case.
// Directory order is unspecified, so the first match need not be the one with the lowest number.
std::optional<Bridge> find_bridge(const std::string& device_path, const VideoPlatform& platform) {
  std::error_code ec;
  fs::directory_iterator it(platform.sysfs_root, ec);
  if (ec) return std::nullopt;
  std::vector<Bridge> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (name.size() < 10 || !name.starts_with("v4l-subdev")) continue;
    auto text = read_trimmed(it->path() / "name");
    if (!text) continue;
    auto lower = ascii_lower(*text);
    CsiBridgeKind kind;
    // The order of the tests decides names that hold several keywords: one with both "rk628" and
    // "hdmirx" counts as Rk628.
    if (lower.find("rk628") != std::string::npos)
      kind = CsiBridgeKind::Rk628;
    else if (lower.find("hdmirx") != std::string::npos ||
             lower.find("hdmi-rx") != std::string::npos)
      kind = CsiBridgeKind::RkHdmirx;
    else if (lower.find("tc358743") != std::string::npos ||
             lower.find("tc358746") != std::string::npos)
      kind = CsiBridgeKind::Tc358743;
    else
      continue;
    auto node = (platform.dev_root / name).string();
    // A sysfs entry can exist without its device node, and such a bridge could not be opened
    // later.
    if (!fs::exists(node, ec)) continue;
    found.push_back({node, kind});
  }
  if (found.empty()) {
    logger()->debug("No CSI bridge subdev found in {} for {}", platform.sysfs_root.string(),
                    device_path);
    return std::nullopt;
  }
  logger()->info("Discovered CSI bridge subdev for {}: {} ({})", device_path, found[0].node,
                 bridge_kind_name(found[0].kind));
  // Nothing ties a sub-device to a particular video node; with several the first one is a guess.
  if (found.size() > 1) {
    std::vector<std::string> nodes;
    for (const auto& b : found) nodes.push_back(b.node);
    logger()->warn("Several CSI bridge subdevs found {}; {} uses the first, {}",
                   debug_string_list(nodes), device_path, found[0].node);
  }
  return found[0];
}

// A result of 0 means that the device has no capture queue; callers must test for it before they
// use the value in an ioctl.
std::uint32_t capture_queue_of(const DeviceCapabilities& caps) { return capture_queue_type(caps); }

Result<std::uint32_t> capture_queue_or_error(const v4l2::Fd& fd) {
  auto caps = query_capabilities(fd);
  if (!caps) return std::unexpected(caps.error());
  auto queue = capture_queue_of(*caps);
  if (queue == 0) return fail(AppError::video("Device does not expose a capture queue"));
  return queue;
}

/// One discrete size's rates.
std::vector<double> frame_rates(const v4l2::Fd& fd, std::uint32_t fourcc, std::uint32_t w,
                                std::uint32_t h) {
  std::vector<double> rates;
  for (std::uint32_t i = 0;; ++i) {
    auto e = v4l2::enum_frameintervals(fd, fourcc, w, h, i);
    if (!e) {
      int err = e.error().errnum;
      // The active mode's rates stand in only if the list is still empty, so they never mix with
      // rates that the driver did enumerate.
      if (enumeration_unsupported(err)) {
        if (rates.empty()) rates = current_mode_frame_rates(fd);
      } else if (err != EINVAL) {
        logger()->debug("Failed to enumerate frame intervals for {} {}x{}: {}",
                        v4l2::fourcc_text(fourcc), w, h, e.error().text);
      }
      break;
    }
    if (e->type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      // V4L2 gives the time per frame, so the fraction is turned over: 1/30 s becomes 30 fps and
      // 1001/60000 s becomes 59.94. Testing the numerator prevents a division by zero.
      if (e->discrete.numerator && e->discrete.denominator)
        rates.push_back(static_cast<double>(e->discrete.denominator) / e->discrete.numerator);
    } else if (e->type == V4L2_FRMIVAL_TYPE_CONTINUOUS || e->type == V4L2_FRMIVAL_TYPE_STEPWISE) {
      // The longest interval is the lowest rate. A range from 1/60 s to 1/5 s is stored as its two
      // ends, 5 and 60, without the steps between; equal ends are stored once.
      const auto& mx = e->stepwise.max;
      const auto& mn = e->stepwise.min;
      if (mx.numerator && mx.denominator) {
        double lowest = static_cast<double>(mx.denominator) / mx.numerator;
        rates.push_back(lowest);
        if (mn.numerator && mn.denominator) {
          double highest = static_cast<double>(mn.denominator) / mn.numerator;
          if (highest != lowest) rates.push_back(highest);
        }
      }
    }
  }
  return normalize_fps_list(std::move(rates));
}

// Offers the active mode as the only size of a format, but only after the driver has confirmed the
// pair with TRY_FMT. An empty list means that the format could not be shown to work at this size.
std::vector<ResolutionInfo> current_mode_fallback(const v4l2::Fd& fd, std::uint32_t fourcc) {
  auto mode = current_active_mode(fd);
  if (!mode) return {};
  auto rejected = [&] {
    logger()->debug("Skipping current-mode fallback for {}: TRY_FMT rejected {}x{}",
                    v4l2::fourcc_text(fourcc), mode->width, mode->height);
    return std::vector<ResolutionInfo>{};
  };
  auto caps = query_capabilities(fd);
  if (!caps) return rejected();
  auto queue = capture_queue_of(*caps);
  if (queue == 0) return rejected();
  auto current = v4l2::g_fmt(fd, queue);
  if (!current) return rejected();
  // Starting from the current format leaves the remaining fields at values the driver itself
  // reported; only the format code and size are replaced.
  current->pixelformat = fourcc;
  current->width = mode->width;
  current->height = mode->height;
  // TRY_FMT does not change the device state. Drivers may answer with an adjusted format instead
  // of an error, so success is not enough and the code, width and height must all come back
  // unchanged.
  auto tried = v4l2::try_fmt(fd, queue, *current);
  if (!tried || tried->pixelformat != fourcc || tried->width != mode->width ||
      tried->height != mode->height)
    return rejected();
  logger()->debug("Falling back to current active mode for {}: {}x{} @ {} fps",
                  v4l2::fourcc_text(fourcc), mode->width, mode->height, debug_f64_list(mode->fps));
  return {{mode->width, mode->height, mode->fps}};
}

// Collects the discrete sizes of one format with their rates, largest area first. An empty result
// is legal, and ordinary_formats then decides whether the format stays.
std::vector<ResolutionInfo> frame_sizes(const v4l2::Fd& fd, std::uint32_t fourcc) {
  std::vector<ResolutionInfo> sizes;
  for (std::uint32_t i = 0;; ++i) {
    auto e = v4l2::enum_framesizes(fd, fourcc, i);
    if (!e) {
      int err = e.error().errnum;
      if (enumeration_unsupported(err)) {
        if (sizes.empty()) sizes = current_mode_fallback(fd, fourcc);
      } else if (err != EINVAL) {
        logger()->debug("Failed to enumerate frame sizes for {}: {}", v4l2::fourcc_text(fourcc),
                        e.error().text);
      }
      break;
    }
    if (e->type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      auto w = e->discrete.width, h = e->discrete.height;
      sizes.push_back({w, h, frame_rates(fd, fourcc, w, h)});
    } else if (e->type == V4L2_FRMSIZE_TYPE_CONTINUOUS || e->type == V4L2_FRMSIZE_TYPE_STEPWISE) {
      const auto& s = e->stepwise;
      logger()->debug("ENUM_FRAMESIZES {}: ignoring StepWise {}x{} - {}x{} step {}/{}",
                      v4l2::fourcc_text(fourcc), s.min_width, s.min_height, s.max_width,
                      s.max_height, s.step_width, s.step_height);
      // A range is not expanded into sizes. The active mode replaces it, unless discrete sizes
      // were already found, and the walk ends here.
      if (sizes.empty()) sizes = current_mode_fallback(fd, fourcc);
      break;
    }
  }
  // The sort is stable, so sizes of equal area stay in driver order.
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
    return static_cast<std::uint32_t>(a.width * a.height) >
           static_cast<std::uint32_t>(b.width * b.height);
  });
  // Of neighbouring entries with the same width and height, the first is kept along with its
  // rates.
  std::vector<ResolutionInfo> unique;
  for (auto& s : sizes)
    if (unique.empty() || unique.back().width != s.width || unique.back().height != s.height)
      unique.push_back(std::move(s));
  return unique;
}

void sort_by_priority(std::vector<FormatInfo>& formats) {
  // Stability keeps the driver's own order among formats of equal priority.
  std::stable_sort(formats.begin(), formats.end(), [](const auto& a, const auto& b) {
    return format_priority(a.format) > format_priority(b.format);
  });
}

// Lists the formats that the program can name, each with its enumerated sizes. Having no capture
// queue is an error, but having no usable format is just an empty list.
Result<std::vector<FormatInfo>> ordinary_formats(const v4l2::Fd& fd) {
  auto queue = capture_queue_or_error(fd);
  if (!queue) return std::unexpected(queue.error());
  std::vector<FormatInfo> formats;
  for (const auto& d : format_descriptors(fd, *queue)) {
    auto format = pixel_format_from_fourcc(d.fourcc);
    if (!format) {
      logger()->debug("Skipping unsupported format: {} ({})", v4l2::fourcc_text(d.fourcc),
                      d.description);
      continue;
    }
    auto sizes = frame_sizes(fd, d.fourcc);
    auto current = get_capture_format(fd);
    // The format now set on the device is kept even without sizes, since it is evidently in use;
    // any other format without sizes is dropped.
    bool is_current = current && pixel_format_from_fourcc(current->pixelformat) == format;
    if (sizes.empty() && !is_current) {
      logger()->debug("Skipping format {} ({}): not usable for current active mode",
                      v4l2::fourcc_text(d.fourcc), d.description);
      continue;
    }
    formats.push_back({*format, d.description, std::move(sizes)});
  }
  sort_by_priority(formats);
  return formats;
}

struct HdmiMode {
  std::uint32_t width, height;
  std::optional<double> fps;
};

// Sizes are not enumerated here, because the HDMI source dictates the picture: each format gets
// the same single mode, or no resolution at all when no mode is known. Unlike in ordinary_formats,
// a format without sizes is kept.
Result<std::vector<FormatInfo>> bridge_formats(const v4l2::Fd& fd,
                                               const std::optional<HdmiMode>& hdmi) {
  auto queue = capture_queue_or_error(fd);
  if (!queue) return std::unexpected(queue.error());
  auto current = get_capture_format(fd);
  if (current)
    logger()->debug("enumerate_bridge_formats: current G_FMT -> {} {}x{}",
                    v4l2::fourcc_text(current->pixelformat), current->width, current->height);
  // The mode from the sub-device wins, and the video node's active mode is asked only when there
  // is none.
  std::optional<ResolutionInfo> mode;
  if (hdmi) {
    std::vector<double> rates;
    if (hdmi->fps) rates.push_back(*hdmi->fps);
    // The node's rate joins the source's rate. Values of 60 and 59.94 both stay, while two equal
    // ones are merged.
    if (auto r = current_frame_rate(fd)) rates.push_back(*r);
    mode = ResolutionInfo{hdmi->width, hdmi->height, normalize_fps_list(std::move(rates))};
    logger()->debug("enumerate_bridge_formats: HDMI source mode {}x{} (from {})", mode->width,
                    mode->height, "subdev");
  } else if (auto active = current_active_mode(fd)) {
    mode = ResolutionInfo{active->width, active->height, active->fps};
    logger()->debug("enumerate_bridge_formats: HDMI source mode {}x{} (from {})", mode->width,
                    mode->height, "video node");
  } else {
    logger()->debug("enumerate_bridge_formats: no HDMI source mode available");
  }
  auto sizes = [&] {
    return mode ? std::vector<ResolutionInfo>{*mode} : std::vector<ResolutionInfo>{};
  };

  std::vector<FormatInfo> formats;
  auto descriptors = format_descriptors(fd, *queue);
  for (const auto& d : descriptors) {
    auto format = pixel_format_from_fourcc(d.fourcc);
    if (!format) {
      logger()->debug("enumerate_bridge_formats: skipping unsupported fourcc {} ({})",
                      v4l2::fourcc_text(d.fourcc), d.description);
      continue;
    }
    formats.push_back({*format, d.description, sizes()});
  }
  // When no listed format is recognised, the current one is offered alone, provided that it can be
  // named.
  if (formats.empty() && current && pixel_format_from_fourcc(current->pixelformat)) {
    auto format = *pixel_format_from_fourcc(current->pixelformat);
    std::string description(pixel_format_name(format));
    for (const auto& d : format_descriptors(fd, *queue))
      if (d.fourcc == current->pixelformat) {
        description = d.description;
        break;
      }
    formats.push_back({format, description, sizes()});
  } else {
    sort_by_priority(formats);
  }
  std::vector<std::string> summary;
  for (const auto& f : formats)
    summary.push_back(fmt::format("{}({} res)", pixel_format_name(f.format), f.resolutions.size()));
  logger()->debug("enumerate_bridge_formats: resolved formats {}", debug_string_list(summary));
  return formats;
}

// Matches substrings and respects case, so the text must already be in lower case to match the
// lower-case keywords.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](auto w) { return text.find(w) != std::string::npos; });
}

}  // namespace

// Gives rates in one comparable form: rounded to hundredths, highest first, near-equal ones
// merged. {59.94006, 0, 60, 59.94} becomes {60, 59.94}.
std::vector<double> normalize_fps_list(std::vector<double> values) {
  std::vector<double> kept;
  // NaN must be gone before the sort, because it breaks the ordering that std::sort requires.
  // Infinite, zero and negative values are dropped as well.
  for (double v : values)
    if (std::isfinite(v) && v > 0) kept.push_back(std::round(v * 100.0) / 100.0);
  std::sort(kept.begin(), kept.end(), std::greater<>());
  std::vector<double> out;
  for (double v : kept)
    if (out.empty() || std::abs(out.back() - v) >= 0.01) out.push_back(v);
  return out;
}

Result<OpenVideoDevice> open_video_device_readonly(const std::string& path,
                                                   const VideoPlatform& platform) {
  logger()->debug("Opening video device (read-only): {}", path);
  auto fd = v4l2::Fd::open(platform.backend(), path, O_RDONLY);
  if (!fd)
    return fail(AppError::video(fmt::format("Failed to open device {}: {}", path,
                                            std::system_category().message(fd.error()))));
  return OpenVideoDevice{path, std::move(*fd)};
}

Result<DeviceCapabilities> query_capabilities(const v4l2::Fd& fd) {
  auto cap = v4l2::querycap(fd);
  if (!cap)
    return fail(AppError::video(fmt::format("Failed to query capabilities: {}", cap.error().text)));
  return DeviceCapabilities::from_bits(cap->capabilities, cap->device_caps);
}

// Every failure, from the capability query to G_FMT, ends as nothing, so callers cannot learn the
// cause.
std::optional<v4l2::Format> get_capture_format(const v4l2::Fd& fd) {
  auto caps = query_capabilities(fd);
  if (!caps) return std::nullopt;
  auto queue = capture_queue_of(*caps);
  if (queue == 0) return std::nullopt;
  auto f = v4l2::g_fmt(fd, queue);
  if (!f) return std::nullopt;
  return *f;
}

// Inverts the time per frame that G_PARM reports: 1/25 s gives 25. A zero on either side of the
// fraction counts as unknown.
std::optional<double> current_frame_rate(const v4l2::Fd& fd) {
  auto caps = query_capabilities(fd);
  if (!caps) return std::nullopt;
  auto queue = capture_queue_of(*caps);
  if (queue == 0) return std::nullopt;
  auto tpf = v4l2::g_parm(fd, queue);
  if (!tpf || tpf->numerator == 0 || tpf->denominator == 0) return std::nullopt;
  return static_cast<double>(tpf->denominator) / tpf->numerator;
}

// Merges what the capture queue and the DV timings report, so the list can hold two rates, one
// rate or none.
std::vector<double> current_mode_frame_rates(const v4l2::Fd& fd) {
  std::vector<double> rates;
  if (auto r = current_frame_rate(fd)) rates.push_back(*r);
  if (auto dv = read_dv_timings(fd); dv && dv->fps) rates.push_back(*dv->fps);
  return normalize_fps_list(std::move(rates));
}

std::optional<ActiveMode> current_active_mode(const v4l2::Fd& fd) {
  std::optional<ActiveMode> mode;
  // DV timings take precedence over the capture format for the size. The rates come from both
  // sources whichever one supplied the size.
  if (auto dv = read_dv_timings(fd))
    mode = ActiveMode{dv->width, dv->height, {}};
  else if (auto f = get_capture_format(fd); f && f->width && f->height)
    mode = ActiveMode{f->width, f->height, {}};
  if (mode) mode->fps = current_mode_frame_rates(fd);
  return mode;
}

// Only a failed capability query or a missing capture queue makes this fail. Trouble with the
// bridge is recorded as a missing signal, and the device is still described.
Result<VideoDeviceInfo> enumerate_device_formats(const OpenVideoDevice& device,
                                                 const VideoPlatform& platform) {
  const auto& fd = device.fd;
  auto cap = v4l2::querycap(fd);
  if (!cap)
    return fail(AppError::video(fmt::format("Failed to query capabilities: {}", cap.error().text)));
  VideoDeviceInfo info;
  info.path = device.path;
  info.name = info.card = cap->card;
  info.driver = cap->driver;
  info.bus_info = cap->bus_info;
  info.capabilities = DeviceCapabilities::from_bits(cap->capabilities, cap->device_caps);

  // The driver must equal "rkcif" in full, apart from case. This flag picks the signal check here
  // and the format path further down.
  bool bridge_device = ascii_iequals(info.driver, "rkcif") || is_rk_hdmirx(info.driver, info.card);
  std::optional<HdmiMode> hdmi_mode;
  std::optional<double> hdmi_fps;
  if (bridge_device) {
    if (auto bridge = find_bridge(info.path, platform)) {
      info.subdev = bridge->node;
      info.bridge_kind = bridge_kind_text(bridge->kind);
      auto sub = v4l2::Fd::open(platform.backend(), bridge->node, O_RDWR);
      if (!sub) {
        logger()->warn("Failed to open subdev {}: {}", bridge->node,
                       std::system_category().message(sub.error()));
        info.has_signal = false;
      } else {
        auto kind = bridge_kind_from_text(*info.bridge_kind);
        // Runs on the calling thread with no deadline of its own, so a driver that stalls here
        // stalls the whole enumeration of this device.
        auto status = query_dv_timings(*sub, kind);
        logger()->debug("has_signal via subdev {} ({}): {}", bridge->node, bridge_kind_name(kind),
                        debug_string(status));
        info.has_signal = status.is_locked();
        // Without a lock hdmi_mode stays empty, and bridge_formats then turns to the video node
        // for a mode.
        if (status.is_locked()) {
          hdmi_mode = HdmiMode{status.mode->width, status.mode->height, status.mode->fps};
          hdmi_fps = status.mode->fps;
        }
      }
    } else {
      auto dv = read_dv_timings(fd);
      logger()->debug("has_signal via video node {} (driver={}): dv_timings={}", info.path,
                      info.driver, debug_string(dv));
      // Uses the same 65-pixel floor as classify_dv_timings, so both ways of reading the signal
      // reject tiny modes alike.
      info.has_signal = dv && dv->width >= 65 && dv->height >= 65;
      if (info.has_signal) hdmi_fps = dv->fps;
    }
  }

  auto formats = bridge_device ? bridge_formats(fd, hdmi_mode) : ordinary_formats(fd);
  if (!formats) return std::unexpected(formats.error());
  info.formats = std::move(*formats);

  // The source's measured rate replaces every rate collected before: {60, 59.94} with a source at
  // 59.94006 becomes {59.94}. This must follow the format walk, which fills the lists, and it
  // concerns bridge devices only, as nothing else sets hdmi_fps.
  if (hdmi_fps) {
    auto rates = normalize_fps_list({*hdmi_fps});
    if (!rates.empty())
      for (auto& f : info.formats)
        for (auto& r : f.resolutions) r.fps = rates;
  }

  bool has_mjpeg = std::ranges::any_of(
      info.formats, [](const auto& f) { return f.format == PixelFormat::Mjpeg; });
  // Both values look at each resolution of each format. A device without resolutions keeps 0 and
  // false, and so gains nothing for its size.
  std::uint32_t largest = 0;
  bool full_hd = false;
  for (const auto& f : info.formats)
    for (const auto& r : f.resolutions) {
      largest = std::max(largest, static_cast<std::uint32_t>(r.width * r.height));
      full_hd |= r.width >= 1920 && r.height >= 1080;
    }
  // The keywords are ASCII, so ASCII lower-casing finds every match that full lower-casing would.
  auto card = ascii_lower(info.card), driver = ascii_lower(info.driver);
  std::initializer_list<std::string_view> words = {"hdmi",   "capture", "grabber",      "usb3",
                                                   "ms2109", "ms2130",  "macrosilicon", "tc358743",
                                                   "uvc",    "rkcif",   "rk_hdmirx"};
  // A keyword in the card or driver text is enough. Without one, MJPEG together with a size of at
  // least 1920x1080 also qualifies, and the two need not belong to the same format.
  info.is_capture_card =
      contains_any(card, words) || contains_any(driver, words) || (has_mjpeg && full_hd);
  // The weights put capture cards first, then MJPEG, then picture size. A uvcvideo device with
  // MJPEG and 1920x1080 as its largest size gets 1000 + 100 + 20 + 50 = 1170, where 20 is
  // 2,073,600 / 100,000 rounded down.
  info.priority = (info.is_capture_card ? 1000u : 0u) + (has_mjpeg ? 100u : 0u) +
                  largest / 100000u +
                  (info.driver.find("uvcvideo") != std::string::npos ||
                           info.driver.find("tc358743") != std::string::npos
                       ? 50u
                       : 0u);
  logger()->debug(
      "Device {}: {} formats, priority={}, has_signal={}, hdmi_fps={}, is_capture_card={}, "
      "subdev={}",
      info.path, info.formats.size(), info.priority, info.has_signal, debug_optional_f64(hdmi_fps),
      info.is_capture_card, debug_optional_string(info.subdev));
  return info;
}

}  // namespace tessery::video
