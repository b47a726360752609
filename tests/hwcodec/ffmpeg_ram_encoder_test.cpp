#include "hwcodec/ffmpeg_ram_encoder.hpp"

#include "hwcodec/log_capture.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <thread>

namespace tessery::hwcodec {
namespace {

RamEncodeParams x264_params(int w = 320, int h = 240, int pixfmt = AV_PIX_FMT_NV12) {
  RamEncodeParams p;
  p.name = "libx264";
  p.width = w;
  p.height = h;
  p.pixfmt = pixfmt;
  p.quality = 3;
  p.thread_count = 4;
  p.bitrate_kbps = 1000;
  return p;
}

TEST(FrameLayout, TightlyPackedSizesAndOffsets) {
  struct Case {
    int pixfmt, w, h;
    std::array<int, 3> linesize;
    std::array<int, 2> offset;
    int length;
  };
  const Case cases[] = {
      {AV_PIX_FMT_NV12, 1280, 720, {1280, 1280, 0}, {921600, 0}, 1382400},
      {AV_PIX_FMT_YUV420P, 1280, 720, {1280, 640, 640}, {921600, 1152000}, 1382400},
      {AV_PIX_FMT_YUYV422, 1920, 1080, {3840, 0, 0}, {0, 0}, 4147200},
      {AV_PIX_FMT_NV24, 64, 32, {64, 128, 0}, {2048, 0}, 6144},
      {AV_PIX_FMT_BGR24, 64, 32, {192, 0, 0}, {0, 0}, 6144},
  };
  for (auto& c : cases) {
    int linesize[8] = {}, offset[8] = {}, length = 0;
    ASSERT_EQ(ffmpeg_ram_frame_layout(c.pixfmt, c.w, c.h, 1, linesize, offset, &length), 0);
    EXPECT_EQ((std::array<int, 3>{linesize[0], linesize[1], linesize[2]}), c.linesize);
    EXPECT_EQ((std::array<int, 2>{offset[0], offset[1]}), c.offset);
    EXPECT_EQ(length, c.length);
  }
  test::LogCapture logs{{"hwcodec"}};
  int length = 0;
  EXPECT_EQ(ffmpeg_ram_frame_layout(AV_PIX_FMT_GRAY8, 64, 32, 1, nullptr, nullptr, &length), -1);
  EXPECT_EQ(logs.count(fmt::format("[FFMPEG_RAM_ENC] unsupported pixfmt{}", int{AV_PIX_FMT_GRAY8})), 1u);
}

TEST(RamEncoder, RefusesBadParametersBeforeAndInsideFfmpeg) {
  test::LogCapture logs{{"hwcodec"}};
  auto odd = x264_params(1281, 720);
  EXPECT_EQ(RamEncoder::create(odd), nullptr);
  auto odd_h = x264_params(1280, 719);
  EXPECT_EQ(RamEncoder::create(odd_h), nullptr);
  EXPECT_TRUE(logs.records().empty());

  auto missing = x264_params();
  missing.name = "h264_rkmpp";
  EXPECT_EQ(RamEncoder::create(missing), nullptr);
  EXPECT_EQ(logs.count(utils::LogLevel::err, "[FFMPEG_RAM_ENC] Codec h264_rkmpp not found"), 1u);

  // No DRM render node here: the VAAPI device cannot be opened.
  auto vaapi = x264_params();
  vaapi.name = "h264_vaapi";
  EXPECT_EQ(RamEncoder::create(vaapi), nullptr);
  EXPECT_EQ(logs.count(utils::LogLevel::err, "[FFMPEG_RAM_ENC] av_hwdevice_ctx_create failed"), 1u);

  auto nul = x264_params();
  nul.name = std::string{"lib\0x264", 8};
  EXPECT_EQ(RamEncoder::create(nul), nullptr);
}

TEST(RamEncoder, NvencGpuIndexFromEnvironment) {
  const std::pair<const char*, int> cases[] = {
      {nullptr, -1}, {"", -1}, {"abc", -1}, {" 1", -1}, {"1", 1}, {"+2", 2}, {"-3", -3}, {"+-1", -1}};
  for (auto [value, want] : cases) EXPECT_EQ(parse_nvenc_gpu(value), want) << (value ? value : "null");
}

TEST(RamEncoder, ShortFrameIsRefusedAndKeyFrameRequestCarriesOver) {
  test::LogCapture logs{{"hwcodec"}};
  auto encoder = RamEncoder::create(x264_params(1280, 720));
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->length(), 1382400);
  std::vector<std::uint8_t> frame(1382400, 128);
  std::vector<RamSharedPacket> packets;
  ASSERT_EQ(encoder->encode_shared(frame, 0, packets), 0);  // no frame delay
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].key, 1);
  packets.clear();
  for (int i = 1; i < 3; ++i) {
    ASSERT_EQ(encoder->encode_shared(frame, i * 33, packets), 0);
    EXPECT_EQ(packets.back().key, 0);
  }
  encoder->request_keyframe();
  std::span<const std::uint8_t> short_frame{frame.data(), frame.size() - 1};
  EXPECT_EQ(encoder->encode_shared(short_frame, 99, packets), -1);
  EXPECT_EQ(logs.count(utils::LogLevel::err,
                       "[FFMPEG_RAM_ENC] fill_frame: NV12/NV21 data length error. "
                       "data_length:1382399, width:1280, height:720"),
            1u);
  packets.clear();
  ASSERT_EQ(encoder->encode_shared(frame, 132, packets), 0);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].key, 1);  // the pending request went to this frame
  EXPECT_EQ(packets[0].pts, 132);
  EXPECT_EQ(encoder->set_bitrate(0), 0);
  EXPECT_EQ(encoder->set_bitrate(-5), 0);
}

TEST(RamEncoder, PackedLengthMessageNamesTheStride) {
  test::LogCapture logs{{"hwcodec"}};
  auto p = x264_params(640, 480, AV_PIX_FMT_BGR24);
  p.name = "libx264rgb";
  auto encoder = RamEncoder::create(p);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->length(), 640 * 480 * 3);
  std::vector<std::uint8_t> frame(100);
  EXPECT_EQ(encoder->encode(frame, 0), -1);
  EXPECT_EQ(logs.count("fill_frame: RGB24/BGR24 data length error. data_length:100, stride:1920, height:480"), 1u);
}

TEST(RamEncoder, SharedPacketsOutliveTheEncoderOnAnotherThread) {
  auto encoder = RamEncoder::create(x264_params());
  ASSERT_NE(encoder, nullptr);
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(encoder->length()), 60);
  std::vector<RamSharedPacket> packets;
  ASSERT_EQ(encoder->encode_shared(frame, 0, packets), 0);
  ASSERT_EQ(encoder->encode(frame, 33), 0);  // the copying form fills output_list
  ASSERT_EQ(encoder->output_list().size(), 1u);
  std::vector<std::uint8_t> copy{packets[0].data.data(), packets[0].data.data() + packets[0].data.size()};
  encoder.reset();
  SharedBytes moved = packets[0].data;
  packets.clear();
  EXPECT_EQ(moved.use_count(), 1);
  std::thread reader{[bytes = std::move(moved), &copy] {
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.data()));  // still readable
  }};
  reader.join();
}

TEST(RamEncoder, NullHandlesAreIgnored) {
  ffmpeg_ram_free(nullptr);
  ffmpeg_ram_request_keyframe(nullptr);
  ffmpeg_ram_free_packet(nullptr);
  EXPECT_EQ(ffmpeg_ram_encode(nullptr, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(ffmpeg_ram_set_bitrate(nullptr, 1), -1);
}

}  // namespace
}  // namespace tessery::hwcodec
