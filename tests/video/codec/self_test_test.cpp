/*
 * Checks the bitrate chosen for a frame width, then runs encoders by name through the self test,
 * once with the result going to a promise whose future is gone.
 */
#include "video/codec/self_test.hpp"

#include <gtest/gtest.h>

namespace tessery::video::codec {
namespace {

TEST(SelfTest, BitrateByWidth) {
  // 1280 and 1281 sit on either side of a step, which makes the upper limit of the lowest band
  // inclusive.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {640, 4000}, {1280, 4000}, {1281, 8000}, {1920, 8000}, {2560, 12000}, {3840, 20000}};
  for (auto [w, want] : cases) EXPECT_EQ(self_test_bitrate_kbps(w), want) << w;
}

TEST(SelfTest, TheFourSoftwareEncodersPass) {
  for (auto f : {EncoderFormat::H264, EncoderFormat::H265, EncoderFormat::VP8, EncoderFormat::VP9}) {
    auto r = run_self_test(std::string{software_encoder(f)}, 1280, 720, f);
    EXPECT_TRUE(r) << software_encoder(f) << ": " << r.error().message();
  }
}

TEST(SelfTest, FailuresAreTheEncodersOwn) {
  // The odd width is refused when the encoder is created, so the error names that step.
  auto odd = run_self_test("libx264", 1281, 720, EncoderFormat::H264);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "Video error: Failed to create encoder: libx264");
  auto missing = run_self_test("hevc_rkmpp", 1280, 720, EncoderFormat::H265);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Video error: Failed to create H.265 encoder: hevc_rkmpp");
  // A result nobody waits for is dropped without harm.
  std::promise<Result<void>> promise;
  (void)promise.get_future();
  self_test_encoder(std::move(promise), "libvpx", 320, 240, EncoderFormat::VP8);
}

}  // namespace
}  // namespace tessery::video::codec
