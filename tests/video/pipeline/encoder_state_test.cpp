/*
 * Checks how an encoder is chosen for a pipeline configuration, and which converter or decoder is
 * placed in front of it. Each case builds a small configuration and a registry with a fixed list
 * of hardware candidates, so the result does not depend on the machine's own hardware. The
 * software cases look at the parts of the returned state, and the error cases compare the exact
 * text.
 */
#include "video/pipeline/encoder_state.hpp"

#include <gtest/gtest.h>

namespace tessery::video::pipeline {
namespace {

using codec::EncoderRegistry;
using hwcodec::EncoderCandidate;
using hwcodec::HwCodecFormat;

// The probe holds its own copy of the list, so it does not depend on the argument's lifetime. With
// no argument nothing is found, which leaves the software encoders.
EncoderRegistry registry(std::vector<EncoderCandidate> found = {}) {
  return EncoderRegistry::detect([found] { return found; }, std::chrono::milliseconds(2000));
}

SharedVideoPipelineConfig config(EncoderFormat codec, PixelFormat input,
                                 std::optional<EncoderBackend> backend = std::nullopt) {
  SharedVideoPipelineConfig c;
  c.width = 64;
  c.height = 48;
  c.fps = 30;
  c.codec = codec;
  c.input_format = input;
  c.encoder_backend = backend;
  return c;
}

TEST(EncoderState, PresetTable) {
  struct Case {
    BitratePreset preset;
    std::uint32_t fps, kbps, gop;
  };
  // The Speed rows fit half the frame rate, rounded down, with a floor of 15: 60 gives 30, 31
  // gives 15, and 25 would give 12 but gives 15. At 30 fps Balanced has a gop of one second and
  // Quality of two. Custom keeps its own 2500 kbps.
  const Case cases[] = {
      {{BitratePresetKind::Speed, 0}, 60, 1000, 30}, {{BitratePresetKind::Speed, 0}, 31, 1000, 15},
      {{BitratePresetKind::Speed, 0}, 25, 1000, 15}, {{BitratePresetKind::Balanced, 0}, 30, 4000, 30},
      {{BitratePresetKind::Quality, 0}, 30, 8000, 60}, {{BitratePresetKind::Custom, 2500}, 24, 2500, 24},
  };
  for (const auto& c : cases) {
    auto r = preset_bitrate_and_gop(c.preset, c.fps);
    EXPECT_EQ(r.bitrate_kbps, c.kbps);
    EXPECT_EQ(r.gop, c.gop);
  }
}

TEST(EncoderState, SoftwarePaths) {
  auto reg = registry();
  {
    auto s = create_encoder_state(config(EncoderFormat::H264, PixelFormat::Yuyv), reg);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->encoder->codec_name(), "libx264");
    EXPECT_TRUE(s->use_yuv420p);
    // A fatal check, because the next line dereferences the converter.
    ASSERT_TRUE(s->yuv420p_converter);
    EXPECT_EQ(s->yuv420p_converter->source(), PixelFormat::Yuyv);
    EXPECT_FALSE(s->nv12_converter);
    EXPECT_FALSE(s->mjpeg_decoder);
  }
  {
    auto s = create_encoder_state(
        config(EncoderFormat::H264, PixelFormat::Mjpeg, EncoderBackend::Software), reg);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->mjpeg_decoder);
    EXPECT_FALSE(s->use_yuv420p) << "decoded NV12 goes to libx264 as it is";
    EXPECT_FALSE(s->yuv420p_converter);
    EXPECT_EQ(s->input_format, PixelFormat::Mjpeg);
  }
  {
    auto s = create_encoder_state(config(EncoderFormat::VP8, PixelFormat::Mjpeg), reg);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->encoder->codec_name(), "libvpx");
    ASSERT_TRUE(s->yuv420p_converter);
    // The converter's source is NV12 and not MJPEG: it works on what the decoder puts out. Unlike
    // libx264 above, libvpx gets the frame as YUV420P.
    EXPECT_EQ(s->yuv420p_converter->source(), PixelFormat::Nv12);
  }
  {
    auto s = create_encoder_state(config(EncoderFormat::H265, PixelFormat::Yuv420), reg);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->use_yuv420p);
    // The capture is already YUV420P, so the flag is set but there is nothing to convert.
    EXPECT_FALSE(s->yuv420p_converter);
  }
}

TEST(EncoderState, ErrorsNeverFallBack) {
  struct Case {
    SharedVideoPipelineConfig config;
    std::vector<EncoderCandidate> found;
    std::string text;
  };
  // A named backend that is missing is an error, not a reason to use software. The last row names
  // no backend: the H.264 candidate found leads to RKMPP, which then fails for H.265 instead of
  // passing to a software encoder.
  const Case cases[] = {
      {config(EncoderFormat::H264, PixelFormat::Nv12, EncoderBackend::Nvenc), {},
       "Backend Nvenc does not support H.264"},
      {config(EncoderFormat::VP9, PixelFormat::Nv12, EncoderBackend::V4l2m2m), {},
       "Backend V4l2m2m does not support VP9"},
      {config(EncoderFormat::H264, PixelFormat::Uyvy), {},
       "Unsupported input format for software encoding: UYVY"},
      {config(EncoderFormat::H264, PixelFormat::Grey), {},
       "Unsupported input format for software encoding: GREY"},
      {config(EncoderFormat::H265, PixelFormat::Nv12), {{"h264_rkmpp", HwCodecFormat::H264, 0}},
       "RKMPP backend not available for H.265"},
  };
  for (const auto& c : cases) {
    auto s = create_encoder_state(c.config, registry(c.found));
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text(), c.text);
  }
}

}  // namespace
}  // namespace tessery::video::pipeline
