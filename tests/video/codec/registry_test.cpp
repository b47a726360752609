/*
 * Checks how detected encoders are ranked per format, completed with software encoders and looked
 * up again. Detection is passed in as a function with a time limit, so the tests can supply a
 * list, hang or throw, and captured log lines show which way it went. The last test uses the
 * process-wide registry and expects to see its detection in the log, so nothing else in the same
 * process may touch that registry earlier.
 */
#include "video/codec/registry.hpp"

#include "hwcodec/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessery::video::codec {
namespace {

using F = EncoderFormat;
using HF = hwcodec::HwCodecFormat;
using hwcodec::EncoderCandidate;
using namespace std::chrono_literals;

const std::vector<EncoderCandidate> kSoftware = {{"libx264", HF::H264, 3},
                                                 {"libx265", HF::H265, 3},
                                                 {"libvpx", HF::VP8, 3},
                                                 {"libvpx-vp9", HF::VP9, 3}};

// Joins name and priority, so that one comparison checks the contents, the order and the numbers.
std::vector<std::string> names(const EncoderRegistry& r, F f) {
  std::vector<std::string> out;
  for (auto& e : r.encoders_for_format(f)) out.push_back(fmt::format("{}:{}", e.name, e.priority));
  return out;
}

TEST(EncoderRegistry, RanksDetectedEncodersAndCompletesWithSoftware) {
  struct Case {
    std::vector<EncoderCandidate> detected;
    std::vector<std::string> h264, h265;
  };
  // Lower numbers rank first: the last case detects h264_v4l2m2m (5) before h264_vaapi (4) and
  // gets them back the other way round. A software encoder that detection did not report is added
  // with 100, which puts it last here; a detected one keeps its own number, as libx265:3 does in
  // the second case.
  const Case cases[] = {
      {kSoftware, {"libx264:3"}, {"libx265:3"}},
      {{{"h264_rkmpp", HF::H264, 3}, {"libx265", HF::H265, 3}, {"libvpx", HF::VP8, 3}, {"libvpx-vp9", HF::VP9, 3}},
       {"h264_rkmpp:3", "libx264:100"}, {"libx265:3"}},
      {{{"h264_v4l2m2m", HF::H264, 5}, {"h264_vaapi", HF::H264, 4}, {"hevc_vaapi", HF::H265, 4}},
       {"h264_vaapi:4", "h264_v4l2m2m:5", "libx264:100"}, {"hevc_vaapi:4", "libx265:100"}},
  };
  for (auto& c : cases) {
    auto r = EncoderRegistry::detect([&] { return c.detected; }, 1000ms);
    EXPECT_EQ(names(r, F::H264), c.h264);
    EXPECT_EQ(names(r, F::H265), c.h265);
    for (auto f : {F::H264, F::H265, F::VP8, F::VP9}) {
      EXPECT_TRUE(r.is_format_available(f));
      auto& list = r.encoders_for_format(f);
      // Completion must not duplicate a software encoder that was detected, nor leave a format
      // without one.
      EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return !e.is_hardware; }), 1);
    }
  }
  auto r = EncoderRegistry::detect([&] { return cases[2].detected; }, 1000ms);
  EXPECT_EQ(r.best_encoder(F::H264, false)->name, "h264_vaapi");
  EXPECT_EQ(r.encoder_for_backend(F::H264, EncoderBackend::V4l2m2m)->name, "h264_v4l2m2m");
  // With true, only hardware encoders qualify, and VP8 has just the added software one in this
  // case.
  EXPECT_EQ(r.best_encoder(F::VP8, true), std::nullopt);
  EXPECT_EQ(r.encoder_for_backend(F::VP8, EncoderBackend::Rkmpp), std::nullopt);
  EXPECT_EQ(r.available_backends(),
            (std::vector<EncoderBackend>{EncoderBackend::Vaapi, EncoderBackend::V4l2m2m,
                                         EncoderBackend::Software}));
  auto vaapi = r.formats_for_backend(EncoderBackend::Vaapi);
  // Sorted because the order of the returned formats is not part of what is checked.
  std::sort(vaapi.begin(), vaapi.end());
  EXPECT_EQ(vaapi, (std::vector<F>{F::H264, F::H265}));
}

TEST(EncoderRegistry, HungOrFailedDetectionLeavesSoftwareOnly) {
  test::LogCapture logs{{"tessery::video::codec::registry"}};
  // The detector holds this flag by reference and goes on polling it after detect has given up, so
  // the flag has to outlive that loop.
  std::atomic<bool> release{false};
  auto hung = EncoderRegistry::detect(
      [&release] {
        while (!release) std::this_thread::sleep_for(5ms);
        return kSoftware;
      },
      100ms);
  EXPECT_EQ(logs.count(utils::LogLevel::warn,
                       "Encoder detection timed out after 100ms, skipping hardware detection"),
            1u);
  EXPECT_EQ(logs.count("Found 0 encoders from hwcodec"), 1u);
  // Priority 100 shows that the entry was filled in; the list the stuck detector would return has
  // libvpx-vp9 at 3.
  EXPECT_EQ(names(hung, F::VP9), std::vector<std::string>{"libvpx-vp9:100"});
  EXPECT_EQ(logs.count("VP9: 1 encoders (0 hardware, 1 software)"), 1u);
  release = true;

  logs.clear();
  auto failed = EncoderRegistry::detect(
      []() -> std::vector<EncoderCandidate> { throw std::runtime_error("driver"); }, 1000ms);
  // An exception in the detector ends as a warning, and the caller still gets a usable registry.
  EXPECT_EQ(logs.count(utils::LogLevel::warn, "Encoder detection thread exited unexpectedly"), 1u);
  EXPECT_EQ(names(failed, F::H264), std::vector<std::string>{"libx264:100"});
  std::this_thread::sleep_for(20ms);  // the stuck detector of the first case ends
}

TEST(EncoderRegistry, GlobalDetectsTheFourSoftwareEncodersOnce) {
  test::LogCapture logs{{"tessery::video::codec::registry"}};
  auto& r = EncoderRegistry::global();
  for (auto f : {F::H264, F::H265, F::VP8, F::VP9}) {
    auto best = r.best_encoder(f, false);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->name, software_encoder(f));
    // 3 is the detected priority; a fallback entry would have 100. Together with the empty
    // hardware lookup below, this needs a machine on which no hardware encoder is found.
    EXPECT_EQ(best->priority, 3);
    EXPECT_EQ(r.best_encoder(f, true), std::nullopt);
  }
  EXPECT_EQ(logs.count("Detecting available video encoders at 1280x720"), 1u);
  EXPECT_EQ(logs.count("Encoder detection timeout: 5000ms"), 1u);
  EXPECT_EQ(logs.count("Found 4 encoders from hwcodec"), 1u);
  EXPECT_EQ(logs.count("H.265/HEVC: 1 encoders (0 hardware, 1 software)"), 1u);
  logs.clear();
  // The second call must return the same object and log nothing, which proves that detection did
  // not run again.
  EXPECT_EQ(&EncoderRegistry::global(), &r);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace tessery::video::codec
