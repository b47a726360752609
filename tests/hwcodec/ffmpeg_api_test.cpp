// A program without the FFmpeg module's sources, carrying a copy of the module that does not load:
// every operation that needs FFmpeg fails with the loader's reason, and nothing else is affected.
#include "hwcodec/ffmpeg_ram_encoder.hpp"

#include "hwcodec/detect.hpp"
#include "hwcodec/hw_transcoder.hpp"
#include "hwcodec/log.hpp"
#include "hwcodec/log_capture.hpp"
#include "utils/module.hpp"

#include <gtest/gtest.h>

// The copy this program carries is not the one built, as in a damaged program.
namespace {
const unsigned char kDamaged[] = "not a shared object\n";
}  // namespace
extern "C" const tessery::utils::EmbeddedModule tessery_ffmpeg_embedded{
    kDamaged, sizeof kDamaged, sizeof kDamaged, {}};

namespace tessery::hwcodec {
namespace {

TEST(DamagedModule, EveryFfmpegOperationFailsWithTheLoadersReason) {
  test::LogCapture logs{{"hwcodec", "tessery::hwcodec::ffmpeg_api"}};
  const std::string reason =
      "Module tessery-ffmpeg.so unavailable: this program's copy differs from the one built "
      "(SHA-256 mismatch)";

  init_ffmpeg_logging();
  RamEncodeParams params;
  params.name = "libx264";
  params.width = 320;
  params.height = 240;
  params.pixfmt = 23;  // NV12
  EXPECT_EQ(RamEncoder::create(params), nullptr);
  EXPECT_EQ(logs.count(utils::LogLevel::err, "[FFMPEG_RAM_ENC] " + reason), 1u);

  EXPECT_EQ(ffmpeg_hw_mjpeg_h26x_new("mjpeg_rkmpp", "h264_rkmpp", 1920, 1080, 30, 0, 0, 0),
            nullptr);
  EXPECT_TRUE(hwcodec_last_error().starts_with(reason)) << hwcodec_last_error();
  std::vector<HwPacket> out;
  const std::uint8_t jpeg[] = {0xff, 0xd8, 0xff, 0xd9};
  EXPECT_EQ(ffmpeg_hw_mjpeg_h26x_encode(nullptr, jpeg, 4, 0, &out), -1);
  EXPECT_TRUE(hwcodec_last_error().starts_with(reason));

  EXPECT_EQ(pixfmt_by_name("nv12"), -1);
  EXPECT_EQ(ffmpeg_module_error(), reason);
  int length = 0;
  EXPECT_EQ(ffmpeg_ram_frame_layout(23, 320, 240, 1, nullptr, nullptr, &length), -1);

  // Detection has no frame to test with: it offers only the software encoders.
  DetectEnv env = DetectEnv::system();
  env.dri_dir = "/nonexistent";
  auto found = detect_hw_encoders(params, env);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].name, "libx264");

  // The program's own target says it once, at a level the default filter shows; the codec
  // layer's target is not in that filter.
  EXPECT_EQ(logs.count(utils::LogLevel::warn, "Video encoding is unavailable: " + reason), 1u);
}

}  // namespace
}  // namespace tessery::hwcodec
