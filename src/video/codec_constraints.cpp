/*
 * Derives from the configuration which codecs a stream may use and whether MJPEG is acceptable.
 * Enabled RTSP settles the matter with a single codec; otherwise all four stay allowed and
 * RustDesk only rules out MJPEG.
 */
#include "video/codec_constraints.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessery::video {

using codec::VideoCodecType;

std::string_view codec_display_name(VideoCodecType codec) {
  switch (codec) {
    case VideoCodecType::h264:
      return "H264";
    case VideoCodecType::vp8:
      return "VP8";
    case VideoCodecType::vp9:
      return "VP9";
    case VideoCodecType::h265:
      return "H265";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "H264";
}

StreamCodecConstraints compute_codec_constraints(const config::AppConfig& config) {
  StreamCodecConstraints c;
  c.rustdesk_enabled = config.rustdesk.enabled;
  if (config.rtsp.enabled) {
    // Any RTSP codec setting other than h265 locks the stream to H.264.
    auto locked =
        config.rtsp.codec == config::RtspCodec::h265 ? VideoCodecType::h265 : VideoCodecType::h264;
    c.allowed_codecs = {locked};
    c.locked_codec = locked;
    // RTSP rules out MJPEG whether or not RustDesk is on. In this branch RustDesk changes only its
    // own flag and the reason text.
    c.allow_mjpeg = false;
    c.rtsp_enabled = true;
    c.reason = c.rustdesk_enabled
                   ? fmt::format("RTSP enabled with codec lock ({}) and RustDesk enabled",
                                 codec_display_name(locked))
                   : fmt::format("RTSP enabled with codec lock ({})", codec_display_name(locked));
    return c;
  }
  // H.265 second, ahead of the VP codecs.
  c.allowed_codecs = {VideoCodecType::h264, VideoCodecType::h265, VideoCodecType::vp8,
                      VideoCodecType::vp9};
  c.allow_mjpeg = !c.rustdesk_enabled;
  c.reason = c.rustdesk_enabled ? "RustDesk enabled, MJPEG disabled" : "No codec lock active";
  return c;
}

bool is_codec_allowed(const StreamCodecConstraints& c, VideoCodecType codec) {
  return std::ranges::find(c.allowed_codecs, codec) != c.allowed_codecs.end();
}

}  // namespace tessery::video
