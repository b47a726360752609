#pragma once

#include "hwcodec/ffmpeg_ram_encoder.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tessery::hwcodec {

enum class HwCodecFormat : int { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3 };

/// "H264", "H265", "VP8", "VP9".
const char* log_name(HwCodecFormat format);

struct EncoderCandidate {
  std::string name;
  HwCodecFormat format;
  int priority;
  friend bool operator==(const EncoderCandidate&, const EncoderCandidate&) = default;
};

/// The encoder a candidate is tested with (a RamEncoder outside tests).
class TestEncoder {
public:
  virtual ~TestEncoder() = default;
  virtual void request_keyframe() = 0;
  virtual int encode(std::span<const std::uint8_t> frame, std::int64_t pts_ms) = 0;
  virtual std::vector<RamPacket>& output_list() = 0;
};

/// What detection looks at and opens; tests replace the parts.
struct DetectEnv {
  std::function<int()> probe_nvidia, probe_amf, probe_intel, probe_rkmpp, probe_v4l2m2m;
  std::string dri_dir = "/dev/dri";
  std::function<std::unique_ptr<TestEncoder>(const RamEncodeParams&)> create_encoder;
  std::function<std::chrono::steady_clock::time_point()> now;

  static DetectEnv system();
};

/// Test-encodes each hardware candidate the platform probes allow, keeps the ones that work, and
/// adds a software encoder for every format left uncovered. Blocks (one encode may hang in a
/// driver): run it on its own thread.
std::vector<EncoderCandidate> detect_hw_encoders(const RamEncodeParams& test_params,
                                                 const DetectEnv& env = DetectEnv::system());

}  // namespace tessery::hwcodec
