#include "hwcodec/detect.hpp"

#include "hwcodec/log_capture.hpp"
#include "hwcodec/tools.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace tessery::hwcodec {
namespace {

using F = HwCodecFormat;

// One scripted answer of a fake encoder: result code, packets (their key flags), time taken.
struct Answer {
  int ret = 0;
  std::vector<int> keys;
  std::chrono::milliseconds took{1};
};

struct Script {
  std::map<std::string, std::deque<Answer>> answers;  // absent: creation fails
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::string> calls;
};

class FakeEncoder final : public TestEncoder {
public:
  FakeEncoder(Script& s, std::string name) : s_(s), name_(std::move(name)) {}
  void request_keyframe() override { s_.calls.push_back(name_ + " key"); }
  int encode(std::span<const std::uint8_t> frame, std::int64_t pts) override {
    s_.calls.push_back(fmt::format("{} encode {} {}", name_, frame.size(), pts));
    auto& q = s_.answers[name_];
    Answer a = q.empty() ? Answer{kTryAgain, {}} : q.front();
    if (!q.empty()) q.pop_front();
    s_.clock += a.took;
    for (int k : a.keys) out_.push_back(RamPacket{{1, 2, 3}, pts, k});
    return a.ret;
  }
  std::vector<RamPacket>& output_list() override { return out_; }

private:
  Script& s_;
  std::string name_;
  std::vector<RamPacket> out_;
};

struct Machine {
  bool nv = false, amf = false, intel = false, rkmpp = false, m2m = false;
  test::TempDir dri;
  Script script;

  DetectEnv env() {
    DetectEnv e;
    e.probe_nvidia = [this] { return nv ? 0 : -1; };
    e.probe_amf = [this] { return amf ? 0 : -1; };
    e.probe_intel = [this] { return intel ? 0 : -1; };
    e.probe_rkmpp = [this] { return rkmpp ? 0 : -1; };
    e.probe_v4l2m2m = [this] { return m2m ? 0 : -1; };
    e.dri_dir = dri.path().string();
    e.create_encoder = [this](const RamEncodeParams& p) -> std::unique_ptr<TestEncoder> {
      if (!script.answers.contains(p.name)) return nullptr;
      return std::make_unique<FakeEncoder>(script, p.name);
    };
    e.now = [this] { return script.clock; };
    return e;
  }
};

RamEncodeParams test_params() {
  RamEncodeParams p;
  p.width = 1280;
  p.height = 720;
  p.pixfmt = AV_PIX_FMT_NV12;
  p.bitrate_kbps = 2000;
  return p;
}

const std::vector<EncoderCandidate> kSoftwareOnly = {{"libx264", F::H264, 3},
                                                     {"libx265", F::H265, 3},
                                                     {"libvpx", F::VP8, 3},
                                                     {"libvpx-vp9", F::VP9, 3}};

TEST(DetectHwEncoders, NothingFoundGivesTheFourSoftwareEncoders) {
  test::LogCapture logs{{"hwcodec::ffmpeg_ram::encode"}};
  Machine m;
  EXPECT_EQ(detect_hw_encoders(test_params(), m.env()), kSoftwareOnly);
  EXPECT_EQ(logs.count("GPU support detected - NV: false, AMF: false, Intel: false"), 1u);
  EXPECT_EQ(logs.count("Adding software "), 4u);
  EXPECT_EQ(logs.count("Adding software H265 encoder: libx265"), 1u);
}

TEST(DetectHwEncoders, KeepsWorkingCandidatesInTableOrder) {
  test::LogCapture logs{{"hwcodec::ffmpeg_ram::encode"}};
  Machine m;
  m.rkmpp = true;
  m.intel = true;
  test::write_file(m.dri / "renderD128", "");
  m.script.answers["h264_rkmpp"] = {{0, {1}}};
  m.script.answers["hevc_rkmpp"] = {{-22, {}}};
  m.script.answers["h264_qsv"] = {{0, {0}}};  // not a key frame
  m.script.answers["h264_vaapi"] = {{0, {1}}};
  m.script.answers["hevc_vaapi"] = {{0, {1}, std::chrono::milliseconds{3000}}};  // too slow
  m.script.answers["vp8_vaapi"] = {{kTryAgain, {}}};  // needs two frames
  auto result = detect_hw_encoders(test_params(), m.env());
  EXPECT_EQ(result, (std::vector<EncoderCandidate>{{"h264_rkmpp", F::H264, 3},
                                                   {"h264_vaapi", F::H264, 4},
                                                   {"libx265", F::H265, 3},
                                                   {"libvpx", F::VP8, 3},
                                                   {"libvpx-vp9", F::VP9, 3}}));
  EXPECT_EQ(logs.count("RKMPP hardware detected, adding Rockchip encoders"), 1u);
  EXPECT_EQ(logs.count("Encoder h264_qsv test failed on attempt 1 - key: 0, timeout: 1ms"), 1u);
  EXPECT_EQ(logs.count("Encoder hevc_vaapi test failed on attempt 1 - key: 1, timeout: 3000ms"), 1u);
  EXPECT_EQ(logs.count("Encoder vp8_vaapi test failed on attempt 1 - wrong frame count: 0"), 1u);
  EXPECT_EQ(logs.count("Encoder hevc_rkmpp test attempt 1 returned error: -22"), 1u);
  EXPECT_EQ(logs.count("Encoder hevc_rkmpp test failed after retries (last err: -22)"), 1u);
  EXPECT_EQ(logs.count(utils::LogLevel::warn, "Failed to create encoder hevc_qsv"), 1u);
  EXPECT_EQ(logs.count("Encoder h264_rkmpp test passed on attempt 1"), 1u);
  // One blank NV12 frame for every attempt.
  EXPECT_NE(std::find(m.script.calls.begin(), m.script.calls.end(), "h264_rkmpp encode 1382400 0"),
            m.script.calls.end());
}

TEST(DetectHwEncoders, KeyFrameModeRetriesFiveTimes) {
  test::LogCapture logs{{"hwcodec::ffmpeg_ram::encode"}};
  Machine m;
  m.amf = true;
  m.m2m = true;
  m.script.answers["h264_amf"] = {{kTryAgain, {}}, {kTryAgain, {}}, {kTryAgain, {}},
                                  {kTryAgain, {}}, {0, {0}}};
  m.script.answers["hevc_amf"] = {};
  m.script.answers["h264_v4l2m2m"] = {};
  auto result = detect_hw_encoders(test_params(), m.env());
  EXPECT_EQ(result.front(), (EncoderCandidate{"h264_amf", F::H264, 2}));
  EXPECT_EQ(result[1], (EncoderCandidate{"libx265", F::H265, 3}));
  EXPECT_EQ(logs.count("Encoder h264_amf test passed on attempt 5 (frames: 1)"), 1u);
  EXPECT_EQ(logs.count("Encoder hevc_amf test produced no output on attempt 5"), 1u);
  EXPECT_TRUE(logs.has("hwcodec::ffmpeg_ram::encode", utils::LogLevel::debug,
                       "Encoder hevc_amf test failed after retries"));
  EXPECT_EQ(logs.count("V4L2 M2M hardware detected, adding V4L2 encoders"), 1u);
  EXPECT_EQ(std::count(m.script.calls.begin(), m.script.calls.end(), "h264_v4l2m2m key"), 5);
  EXPECT_EQ(std::count(m.script.calls.begin(), m.script.calls.end(), "h264_v4l2m2m encode 1382400 132"), 1);
}

TEST(DetectHwEncoders, RealRunHereRanksSoftwareOnly) {
  // Debian's libavutil pulls in the Intel runtime, so QSV really gets tested and fails here.
  test::LogCapture logs{{"hwcodec::ffmpeg_ram::encode", "hwcodec"}};
  auto result = detect_hw_encoders(test_params());
  EXPECT_EQ(result, kSoftwareOnly);
  EXPECT_EQ(logs.count("GPU support detected - NV: false, AMF: false, Intel: "), 1u);
  EXPECT_EQ(logs.count("[*] RKMPP: No Rockchip MPP device found"), 1u);
  EXPECT_EQ(logs.count("test passed"), 0u);
  EXPECT_EQ(logs.count("Testing encoder: "), logs.count(utils::LogLevel::warn, "Failed to create encoder ") +
                                                 logs.count("test failed after retries"));
  EXPECT_EQ(logs.count("Adding software "), 4u);
}

}  // namespace
}  // namespace tessery::hwcodec
