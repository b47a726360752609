#pragma once

#include "config/app_config.hpp"
#include "video/codec/codec_types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessery::video {

/// Which stream modes and codecs RTSP and RustDesk leave acceptable.
struct StreamCodecConstraints {
  std::vector<codec::VideoCodecType> allowed_codecs;  // preference order
  std::optional<codec::VideoCodecType> locked_codec;
  bool allow_mjpeg = true;
  bool rustdesk_enabled = false;
  bool rtsp_enabled = false;
  std::string reason;
  friend bool operator==(const StreamCodecConstraints&, const StreamCodecConstraints&) = default;
};

StreamCodecConstraints compute_codec_constraints(const config::AppConfig& config);
bool is_codec_allowed(const StreamCodecConstraints& c, codec::VideoCodecType codec);
/// "H264", "VP8", "VP9", "H265".
std::string_view codec_display_name(codec::VideoCodecType codec);

}  // namespace tessery::video
