#include "hwcodec/hw_transcoder.hpp"

#include "hwcodec/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessery::hwcodec {
namespace {

// This FFmpeg has no Rockchip support: only the failure paths run here.
TEST(HwTranscoder, CreationFailsCleanlyWithoutRockchipFfmpeg) {
  test::LogCapture logs{{"hwcodec"}};
  struct Case {
    const char* decoder;
    const char* encoder;
    int width, height;
    std::string_view error;
  };
  const Case cases[] = {
      {"mjpeg_rkmpp", "h264_rkmpp", 1920, 1080, "Decoder not found: mjpeg_rkmpp"},
      {"mjpeg", "h264_rkmpp", 1920, 1080, "No RKMPP hw pixfmt for decoder"},
      {nullptr, "h264_rkmpp", 1920, 1080, "Invalid parameters for ffmpeg_hw_mjpeg_h26x_new"},
      {"mjpeg_rkmpp", "hevc_rkmpp", 0, 1080, "Invalid parameters for ffmpeg_hw_mjpeg_h26x_new"},
  };
  for (auto& c : cases) {
    logs.clear();
    EXPECT_EQ(ffmpeg_hw_mjpeg_h26x_new(c.decoder, c.encoder, c.width, c.height, 0, -5, 0, 0), nullptr);
    EXPECT_EQ(hwcodec_last_error(), c.error);
    EXPECT_EQ(logs.count(utils::LogLevel::err, fmt::format("[FFMPEG_HW] {}", c.error)), 1u);
  }
}

TEST(HwTranscoder, NullHandlesFailWithTheirTextPerThread) {
  std::vector<HwPacket> out;
  std::uint8_t jpeg[4] = {0xff, 0xd8, 0xff, 0xd9};
  EXPECT_EQ(ffmpeg_hw_mjpeg_h26x_encode(nullptr, jpeg, 4, 0, &out), -1);
  EXPECT_EQ(hwcodec_last_error(), "Invalid parameters for encode");
  EXPECT_EQ(ffmpeg_hw_mjpeg_h26x_request_keyframe(nullptr), -1);
  EXPECT_EQ(hwcodec_last_error(), "Invalid handle for request_keyframe");
  EXPECT_EQ(ffmpeg_hw_mjpeg_h26x_reconfigure(nullptr, 1000, 30), -1);
  EXPECT_EQ(hwcodec_last_error(), "Invalid handle for reconfigure");
  std::string other = "unset";
  std::thread{[&] { other = hwcodec_last_error(); }}.join();
  EXPECT_EQ(other, "");
  ffmpeg_hw_mjpeg_h26x_free(nullptr);
}

}  // namespace
}  // namespace tessery::hwcodec
