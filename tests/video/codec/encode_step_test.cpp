#include "video/codec/encode_step.hpp"

#include "hwcodec/log_capture.hpp"
#include "video/codec/encode_error_report.hpp"
#include "video/codec/encoders.hpp"
#include "video/codec/media.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessery::video::codec {
namespace {

using PF = PixelFormat;
using test::Bytes;
constexpr std::uint32_t kW = 64, kH = 48;

FrameEncoderState h264_state(PF input, std::uint32_t fps = 30) {
  FrameEncoderState s;
  s.codec = EncoderFormat::H264;
  s.input_format = input;
  s.fps = fps;
  auto e = H264Encoder::create({kW, kH, 300, 30, static_cast<std::uint32_t>(fps ? fps : 30), H26xInputFormat::Nv12},
                               "libx264");
  EXPECT_TRUE(e);
  s.encoder = std::move(*e);
  if (input == PF::Yuyv) s.nv12_converter = PixelConverter::yuyv_to_nv12(kW, kH);
  if (input == PF::Mjpeg) s.mjpeg_decoder.emplace(kW, kH);
  return s;
}

TEST(EncodeStep, TimeStampsSequenceDurationAndProfile) {
  PipelineFrameState pipeline;
  auto profile = pipeline.h264_profile.subscribe();
  auto state = h264_state(PF::Yuyv);
  Bytes frame(kW * kH * 2, 128);
  std::int64_t last_pts = -1;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto out = encode_pipeline_frame(pipeline, state, {frame, kW, kH, kW * 2, PF::Yuyv}, n);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    auto& f = out->front();
    EXPECT_EQ(f.sequence, n);
    EXPECT_EQ(f.duration, std::chrono::milliseconds{33});
    EXPECT_EQ(f.codec, EncoderFormat::H264);
    EXPECT_EQ(f.keyframe, n == 1);
    if (n == 1) {
      EXPECT_EQ(f.pts_ms, 0);
    }
    EXPECT_GE(f.pts_ms, last_pts);
    last_pts = f.pts_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds{3});
  }
  EXPECT_GE(last_pts, 6);
  // ultrafast x264 gives Constrained Baseline: 42 c0 xx.
  auto id = profile.borrow();
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("42c0")) << *id;

  pipeline.keyframe_requested = true;
  auto keyed = encode_pipeline_frame(pipeline, state, {frame, kW, kH, kW * 2, PF::Yuyv}, 4);
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->front().keyframe);
  EXPECT_FALSE(pipeline.keyframe_requested);
  EXPECT_EQ(frame_duration(0), std::chrono::milliseconds{0});
  EXPECT_EQ(frame_duration(1), std::chrono::milliseconds{1000});
  EXPECT_EQ(frame_duration(60), std::chrono::milliseconds{16});
  EXPECT_EQ(frame_duration(1001), std::chrono::milliseconds{0});
}

TEST(EncodeStep, RefusalsAndDrops) {
  test::LogCapture logs{{"tessery::video::codec::encode"}};
  PipelineFrameState pipeline;
  // A JPEG of another size is dropped; the key-frame request stays pending.
  test::TempDir dir;
  auto jpegs = test::test_frames(dir, "mjpeg", 32, 24, 1);
  auto mjpeg = h264_state(PF::Mjpeg, 0);
  pipeline.keyframe_requested = true;
  auto dropped = encode_pipeline_frame(pipeline, mjpeg, {jpegs[0], 32, 24, 0, PF::Mjpeg}, 1);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_TRUE(pipeline.keyframe_requested);
  EXPECT_EQ(logs.count(utils::LogLevel::warn,
                       "Dropping undecodable MJPEG frame before encode: Video error: libyuv MJPEG "
                       "size mismatch: 32x24 (expected 64x48)"),
            1u);

  struct Case {
    FrameEncoderState state;
    RawFrame frame;
    std::string error;
  };
  Bytes yuyv(kW * kH * 2, 1);
  Bytes small(100, 1);
  Bytes odd_length(8000, 1);
  FrameEncoderState no_encoder;
  no_encoder.input_format = PF::Nv12;
  FrameEncoderState hw_not_mjpeg;
  hw_not_mjpeg.use_ffmpeg_hw = true;
  hw_not_mjpeg.input_format = PF::Yuyv;
  // JPEG is MJPEG to the transcoder: it passes the input check.
  FrameEncoderState hw_absent;
  hw_absent.use_ffmpeg_hw = true;
  FrameEncoderState hw_absent_jpeg;
  hw_absent_jpeg.use_ffmpeg_hw = true;
  hw_absent_jpeg.input_format = PF::Jpeg;
  FrameEncoderState no_decoder;
  no_decoder.input_format = PF::Mjpeg;
  std::vector<Case> cases;
  cases.push_back({h264_state(PF::Yuyv), {yuyv, kW * 2, kH, kW * 4, PF::Yuyv},
                   "Video error: Frame size 128x48 does not match the encoder's 64x48"});
  cases.push_back({h264_state(PF::Yuyv), {small, kW, kH, kW * 2, PF::Yuyv},
                   "Video error: YUYV frame too small for stride compaction: 100 < 6144 (stride=128)"});
  cases.push_back({h264_state(PF::Yuyv), {odd_length, kW, kH, 64, PF::Yuyv},
                   "Video error: YUYV frame stride too small for its width: 64 < 128 (width=64)"});
  cases.push_back({h264_state(PF::Yuyv), {small, 0, 0, 0, PF::Yuyv},
                   "Video error: NV12 conversion failed: Video error: libyuv NV12 conversion failed: Buffer too small"});
  cases.push_back({std::move(no_encoder), {small, 0, 0, 0, PF::Nv12}, "Video error: Encoder not initialized"});
  cases.push_back({std::move(hw_not_mjpeg), {small, 0, 0, 0, PF::Yuyv},
                   "Video error: FFmpeg HW pipeline requires MJPEG input"});
  cases.push_back({std::move(hw_absent), {small, 0, 0, 0, PF::Mjpeg}, "Video error: FFmpeg HW pipeline not initialized"});
  cases.push_back({std::move(hw_absent_jpeg), {small, 0, 0, 0, PF::Jpeg},
                   "Video error: FFmpeg HW pipeline not initialized"});
  cases.push_back({std::move(no_decoder), {small, 0, 0, 0, PF::Mjpeg}, "Video error: MJPEG decoder not initialized"});
  for (auto& c : cases) {
    auto r = encode_pipeline_frame(pipeline, c.state, c.frame, 1);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(EncodeStep, H265NalSummary) {
  Bytes au = {0, 0, 0, 1, 0x40, 1, 2, 0, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x26, 1, 2, 3};
  EXPECT_EQ(h265_nal_summary(au), "[(32, 3), (33, 2), (34, 2), (19, 4)]");
  EXPECT_EQ(h265_nal_summary(Bytes{0, 0, 1}), "[]");
}

TEST(EncodeErrorReport, KeysAndThrottledRepeats) {
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"Video error: FFmpeg HW encode failed: avcodec_send_packet failed (ret=-11): Resource temporarily unavailable",
       "encode_ffmpeg_hw_send_packet_eagain"},
      {"Video error: FFmpeg HW encode failed: avcodec_send_frame failed frame_fmt=drm_prime w=1 h=1 (ret=-22): Invalid argument",
       "encode_ffmpeg_hw_send_frame"},
      {"Video error: FFmpeg HW encode failed: x (ret=-11): Resource temporarily unavailable", "encode_ffmpeg_hw_eagain"},
      {"Video error: FFmpeg HW encode failed: ", "encode_ffmpeg_hw"},
      {"Video error: Encode failed: -22", "encode_Video error: Encode failed: -22"},
  };
  for (auto [text, key] : keys) EXPECT_EQ(encode_error_throttle_key(text), key);

  test::LogCapture logs{{"tessery::video::pipeline"}};
  utils::LogThrottler throttler{std::chrono::milliseconds{200}};
  std::unordered_map<std::string, std::uint64_t> suppressed;
  auto error = AppError::video("Encode failed: -22");
  for (int i = 0; i < 10; ++i) report_encode_error(throttler, suppressed, error);
  EXPECT_EQ(logs.count(utils::LogLevel::err, "Encoding failed: Video error: Encode failed: -22"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds{250});
  report_encode_error(throttler, suppressed, error);
  EXPECT_EQ(logs.count("Encoding failed: Video error: Encode failed: -22 (suppressed 9 repeats)"), 1u);
  EXPECT_TRUE(suppressed.empty());
}

}  // namespace
}  // namespace tessery::video::codec
