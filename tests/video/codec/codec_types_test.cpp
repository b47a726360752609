#include "video/codec/codec_types.hpp"

#include <gtest/gtest.h>

namespace tessery::video::codec {
namespace {

using B = EncoderBackend;

TEST(CodecTypes, BackendFromEncoderName) {
  const std::pair<std::string_view, B> cases[] = {
      {"h264_vaapi", B::Vaapi},      {"vp9_vaapi", B::Vaapi},     {"hevc_nvenc", B::Nvenc},
      {"h264_qsv", B::Qsv},          {"hevc_amf", B::Amf},        {"h264_rkmpp", B::Rkmpp},
      {"hevc_v4l2m2m", B::V4l2m2m},  {"vp8_v4l2m2m", B::V4l2m2m}, {"h264_mediacodec", B::MediaCodec},
      {"libx264", B::Software},      {"libx265", B::Software},    {"libvpx", B::Software},
      {"libvpx-vp9", B::Software},   {"", B::Software},           {"H264_VAAPI", B::Software},
      {"qsv_over_vaapi", B::Vaapi},  {"amf_rkmpp", B::Amf},
  };
  for (auto [name, want] : cases) EXPECT_EQ(backend_from_codec_name(name), want) << name;
}

TEST(CodecTypes, NamesKindsAndPreferences) {
  EXPECT_EQ(preferred_backend(EncoderType::auto_), std::nullopt);
  EXPECT_EQ(preferred_backend(EncoderType::software), B::Software);
  EXPECT_EQ(preferred_backend(EncoderType::v4l2m2m), B::V4l2m2m);
  EXPECT_EQ(parse_encoder_type("rkmpp"), EncoderType::rkmpp);
  EXPECT_EQ(parse_encoder_type("Auto"), std::nullopt);
  EXPECT_EQ(name(EncoderType::auto_), "auto");
  EXPECT_EQ(parse_video_codec("h265"), VideoCodecType::h265);
  EXPECT_EQ(name(VideoCodecType::vp9), "vp9");
  EXPECT_EQ(display_name(vpx_encoder_type(backend_from_codec_name("vp8_v4l2m2m"))), "None");
  EXPECT_EQ(display_name(vpx_encoder_type(backend_from_codec_name("libvpx"))), "Software");
  EXPECT_EQ(display_name(vpx_encoder_type(backend_from_codec_name("vp8_vaapi"))), "VAAPI");
  EXPECT_EQ(display_name(h26x_encoder_type(backend_from_codec_name("h264_v4l2m2m"))), "V4L2 M2M");
  EXPECT_EQ(display_name(B::V4l2m2m), "V4L2 M2M");
  EXPECT_EQ(debug_name(B::V4l2m2m), "V4l2m2m");
  // The two codec numberings convert by meaning.
  for (auto c : {VideoCodecType::h264, VideoCodecType::vp8, VideoCodecType::vp9, VideoCodecType::h265})
    EXPECT_EQ(identifier(to_encoder_format(c)), name(c));
  EXPECT_EQ(static_cast<int>(to_encoder_format(VideoCodecType::h265)), 1);
  EXPECT_EQ(enumerator_name(static_cast<VpxInputFormat>(5)), "Nv12");
  EXPECT_EQ(ffmpeg_name(H26xInputFormat::Yuyv422), "yuyv422");
}

}  // namespace
}  // namespace tessery::video::codec
