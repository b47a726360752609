#include "video/codec/codec_types.hpp"

#include <array>

namespace tessery::video::codec {
namespace {

constexpr std::array<std::string_view, 4> kCodecNames = {"h264", "vp8", "vp9", "h265"};
constexpr std::array<std::string_view, 8> kEncoderTypeNames = {
    "auto", "software", "vaapi", "nvenc", "qsv", "amf", "rkmpp", "v4l2m2m"};
constexpr std::array<std::string_view, 8> kBackendDisplay = {
    "VAAPI", "NVENC", "QSV", "AMF", "RKMPP", "V4L2 M2M", "MediaCodec", "Software"};
constexpr std::array<std::string_view, 8> kBackendDebug = {
    "Vaapi", "Nvenc", "Qsv", "Amf", "Rkmpp", "V4l2m2m", "MediaCodec", "Software"};
constexpr std::array<std::string_view, 7> kBackendMarkers = {
    "vaapi", "nvenc", "qsv", "amf", "rkmpp", "v4l2m2m", "mediacodec"};
constexpr std::array<std::string_view, 9> kH26xDisplay = {
    "NVENC", "QSV", "AMF", "VAAPI", "RKMPP", "V4L2 M2M", "MediaCodec", "Software", "None"};

}  // namespace

std::string_view name(VideoCodecType codec) { return kCodecNames[static_cast<int>(codec)]; }

std::optional<VideoCodecType> parse_video_codec(std::string_view text) {
  for (std::size_t i = 0; i < kCodecNames.size(); ++i)
    if (text == kCodecNames[i]) return static_cast<VideoCodecType>(i);
  return std::nullopt;
}

std::string_view name(EncoderType type) { return kEncoderTypeNames[static_cast<int>(type)]; }

std::optional<EncoderType> parse_encoder_type(std::string_view text) {
  for (std::size_t i = 0; i < kEncoderTypeNames.size(); ++i)
    if (text == kEncoderTypeNames[i]) return static_cast<EncoderType>(i);
  return std::nullopt;
}

EncoderBackend backend_from_codec_name(std::string_view codec_name) {
  for (std::size_t i = 0; i < kBackendMarkers.size(); ++i)
    if (codec_name.find(kBackendMarkers[i]) != std::string_view::npos)
      return static_cast<EncoderBackend>(i);
  return EncoderBackend::Software;
}

std::string_view display_name(EncoderBackend b) { return kBackendDisplay[static_cast<int>(b)]; }
std::string_view debug_name(EncoderBackend b) { return kBackendDebug[static_cast<int>(b)]; }

std::optional<EncoderBackend> preferred_backend(EncoderType type) {
  switch (type) {
    case EncoderType::auto_: return std::nullopt;
    case EncoderType::software: return EncoderBackend::Software;
    case EncoderType::vaapi: return EncoderBackend::Vaapi;
    case EncoderType::nvenc: return EncoderBackend::Nvenc;
    case EncoderType::qsv: return EncoderBackend::Qsv;
    case EncoderType::amf: return EncoderBackend::Amf;
    case EncoderType::rkmpp: return EncoderBackend::Rkmpp;
    case EncoderType::v4l2m2m: return EncoderBackend::V4l2m2m;
  }
  return std::nullopt;
}

H26xEncoderType h26x_encoder_type(EncoderBackend b) {
  switch (b) {
    case EncoderBackend::Vaapi: return H26xEncoderType::Vaapi;
    case EncoderBackend::Nvenc: return H26xEncoderType::Nvenc;
    case EncoderBackend::Qsv: return H26xEncoderType::Qsv;
    case EncoderBackend::Amf: return H26xEncoderType::Amf;
    case EncoderBackend::Rkmpp: return H26xEncoderType::Rkmpp;
    case EncoderBackend::V4l2m2m: return H26xEncoderType::V4l2m2m;
    case EncoderBackend::MediaCodec: return H26xEncoderType::MediaCodec;
    case EncoderBackend::Software: return H26xEncoderType::Software;
  }
  return H26xEncoderType::None;
}

VpxEncoderType vpx_encoder_type(EncoderBackend b) {
  if (b == EncoderBackend::Vaapi) return VpxEncoderType::Vaapi;
  if (b == EncoderBackend::Software) return VpxEncoderType::Software;
  return VpxEncoderType::None;
}

std::string_view display_name(H26xEncoderType t) { return kH26xDisplay[static_cast<int>(t)]; }

std::string_view display_name(VpxEncoderType t) {
  switch (t) {
    case VpxEncoderType::Vaapi: return "VAAPI";
    case VpxEncoderType::Software: return "Software";
    case VpxEncoderType::None: break;
  }
  return "None";
}

std::string_view enumerator_name(H26xInputFormat f) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "Yuv420p", "Nv12", "Nv21", "Nv16", "Nv24", "Yuyv422", "Rgb24", "Bgr24"};
  return kNames[static_cast<int>(f) & 7];
}

std::string_view ffmpeg_name(H26xInputFormat f) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "yuv420p", "nv12", "nv21", "nv16", "nv24", "yuyv422", "rgb24", "bgr24"};
  return kNames[static_cast<int>(f) & 7];
}

std::string_view enumerator_name(VpxInputFormat f) {
  return f == VpxInputFormat::Yuv420p ? "Yuv420p" : "Nv12";
}
std::string_view ffmpeg_name(VpxInputFormat f) {
  return f == VpxInputFormat::Yuv420p ? "yuv420p" : "nv12";
}

std::string_view display_name(EncoderFormat f) {
  static constexpr std::array<std::string_view, 4> kNames = {"H.264", "H.265/HEVC", "VP8", "VP9"};
  return kNames[static_cast<int>(f)];
}
std::string_view identifier(EncoderFormat f) {
  static constexpr std::array<std::string_view, 4> kNames = {"h264", "h265", "vp8", "vp9"};
  return kNames[static_cast<int>(f)];
}
std::string_view software_encoder(EncoderFormat f) {
  static constexpr std::array<std::string_view, 4> kNames = {"libx264", "libx265", "libvpx",
                                                             "libvpx-vp9"};
  return kNames[static_cast<int>(f)];
}

EncoderFormat to_encoder_format(VideoCodecType c) {
  switch (c) {
    case VideoCodecType::h264: return EncoderFormat::H264;
    case VideoCodecType::h265: return EncoderFormat::H265;
    case VideoCodecType::vp8: return EncoderFormat::VP8;
    case VideoCodecType::vp9: return EncoderFormat::VP9;
  }
  return EncoderFormat::H264;
}

VideoCodecType to_video_codec(EncoderFormat f) {
  switch (f) {
    case EncoderFormat::H264: return VideoCodecType::h264;
    case EncoderFormat::H265: return VideoCodecType::h265;
    case EncoderFormat::VP8: return VideoCodecType::vp8;
    case EncoderFormat::VP9: return VideoCodecType::vp9;
  }
  return VideoCodecType::h264;
}

}  // namespace tessery::video::codec
