#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessery::video::codec {

/// The codec of a stream, as configuration, API and status texts name it.
enum class VideoCodecType : std::uint8_t { h264 = 0, vp8 = 1, vp9 = 2, h265 = 3 };

/// The `encoder` choice of the stream configuration.
enum class EncoderType : std::uint8_t {
  auto_ = 0,
  software = 1,
  vaapi = 2,
  nvenc = 3,
  qsv = 4,
  amf = 5,
  rkmpp = 6,
  v4l2m2m = 7,
};

/// The family an FFmpeg encoder runs on.
enum class EncoderBackend : std::uint8_t {
  Vaapi = 0,
  Nvenc = 1,
  Qsv = 2,
  Amf = 3,
  Rkmpp = 4,
  V4l2m2m = 5,
  MediaCodec = 6,
  Software = 7,
};

/// Encoder kind of the H.264 and H.265 encoders.
enum class H26xEncoderType : std::uint8_t {
  Nvenc = 0,
  Qsv = 1,
  Amf = 2,
  Vaapi = 3,
  Rkmpp = 4,
  V4l2m2m = 5,
  MediaCodec = 6,
  Software = 7,
  None = 8,
};

/// Encoder kind of the VP8 and VP9 encoders.
enum class VpxEncoderType : std::uint8_t { Vaapi = 0, Software = 1, None = 2 };

enum class H26xInputFormat : std::uint8_t {
  Yuv420p = 0,
  Nv12 = 1,
  Nv21 = 2,
  Nv16 = 3,
  Nv24 = 4,
  Yuyv422 = 5,
  Rgb24 = 6,
  Bgr24 = 7,
};

/// Any value other than Yuv420p behaves as Nv12.
enum class VpxInputFormat : std::uint8_t { Yuv420p = 0, Nv12 = 1 };

/// The registry's and the pipeline's codec key (numbered unlike VideoCodecType).
enum class EncoderFormat : std::uint8_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3 };

std::string_view name(VideoCodecType codec);
std::optional<VideoCodecType> parse_video_codec(std::string_view text);
std::string_view name(EncoderType type);
std::optional<EncoderType> parse_encoder_type(std::string_view text);

/// The first of "vaapi", "nvenc", "qsv", "amf", "rkmpp", "v4l2m2m", "mediacodec" that the name
/// contains, else Software.
EncoderBackend backend_from_codec_name(std::string_view codec_name);
std::string_view display_name(EncoderBackend backend);
/// Debug form of a backend ("Vaapi", "V4l2m2m", ...).
std::string_view debug_name(EncoderBackend backend);
inline bool is_hardware(EncoderBackend b) { return b != EncoderBackend::Software; }
/// The backend an `encoder` choice asks for; none for auto.
std::optional<EncoderBackend> preferred_backend(EncoderType type);

H26xEncoderType h26x_encoder_type(EncoderBackend backend);
VpxEncoderType vpx_encoder_type(EncoderBackend backend);
std::string_view display_name(H26xEncoderType type);
std::string_view display_name(VpxEncoderType type);

/// Enumerator name ("Nv12") and FFmpeg pixel-format name ("nv12").
std::string_view enumerator_name(H26xInputFormat format);
std::string_view ffmpeg_name(H26xInputFormat format);
std::string_view enumerator_name(VpxInputFormat format);
std::string_view ffmpeg_name(VpxInputFormat format);

/// "H.264", "H.265/HEVC", "VP8", "VP9".
std::string_view display_name(EncoderFormat format);
/// "h264", "h265", "vp8", "vp9".
std::string_view identifier(EncoderFormat format);
/// "libx264", "libx265", "libvpx", "libvpx-vp9".
std::string_view software_encoder(EncoderFormat format);
EncoderFormat to_encoder_format(VideoCodecType codec);
VideoCodecType to_video_codec(EncoderFormat format);

}  // namespace tessery::video::codec
