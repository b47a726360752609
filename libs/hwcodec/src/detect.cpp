/*
 * Builds the list of usable encoders in three steps. Platform probes choose which hardware
 * candidates are worth trying, each candidate then has to encode a zero-filled frame through an
 * encoder made by the environment, and formats with no surviving candidate get a software encoder.
 * Everything that touches hardware or the clock goes through DetectEnv, except the frame layout,
 * which asks FFmpeg directly. Candidates are tried one after another on the calling thread.
 */
#include "hwcodec/detect.hpp"

#include "hwcodec/log.hpp"
#include "hwcodec/platform_probe.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace tessery::hwcodec {
namespace {

void log(utils::LogLevel level, const std::string& text) {
  utils::forward_log("hwcodec::ffmpeg_ram::encode", level, text);
}

// Adapts RamEncoder to the test interface. output_list() hands out the encoder's own list, so
// clearing it through this reference empties what the next encode() fills.
class RamTestEncoder final : public TestEncoder {
public:
  explicit RamTestEncoder(std::unique_ptr<RamEncoder> e) : encoder_(std::move(e)) {}
  void request_keyframe() override { encoder_->request_keyframe(); }
  int encode(std::span<const std::uint8_t> frame, std::int64_t pts) override {
    return encoder_->encode(frame, pts);
  }
  std::vector<RamPacket>& output_list() override { return encoder_->output_list(); }

private:
  std::unique_ptr<RamEncoder> encoder_;
};

bool has_render_node(const std::string& dir) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable directory into a plain false instead of
  // an exception.
  std::filesystem::directory_iterator it{dir, ec}, end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    auto name = it->path().filename().native();
    if (is_utf8(name) && name.starts_with("renderD")) return true;
  }
  return false;
}

// Opens the candidate with the base parameters and judges it by the packets it returns and the
// time it took. The encoder is destroyed on return, so nothing stays open between candidates.
bool test_candidate(const EncoderCandidate& c, const RamEncodeParams& base,
                    const std::vector<std::uint8_t>& frame, const DetectEnv& env) {
  using utils::LogLevel;
  log(LogLevel::debug, fmt::format("Testing encoder: {}", c.name));
  RamEncodeParams params = base;
  params.name = c.name;
  params.mc_name.reset();
  auto encoder = env.create_encoder(params);
  if (!encoder) {
    log(LogLevel::warn, fmt::format("Failed to create encoder {}", c.name));
    return false;
  }
  log(LogLevel::debug, fmt::format("Encoder {} created successfully", c.name));
  // These two families get five attempts, with a key frame requested before each, and pass on any
  // output. The others get a single attempt with a stricter check: h264_amf may fail four times
  // and still pass, h264_nvenc may not fail once.
  bool key_mode = c.name.find("amf") != std::string::npos ||
                  c.name.find("v4l2m2m") != std::string::npos;
  int attempts = key_mode ? 5 : 1;
  std::optional<int> last_error;
  for (int i = 0; i < attempts; ++i) {
    int n = i + 1;
    if (key_mode) encoder->request_keyframe();
    auto start = env.now();
    // encode() does not empty the list itself; without this, packets from an earlier attempt would
    // count for this one.
    encoder->output_list().clear();
    // Timestamps advance by 33 ms per attempt (0, 33, 66, 99, 132), about 30 frames a second.
    int ret = encoder->encode(frame, static_cast<std::int64_t>(i) * 33);
    // kTryAgain is not treated as an error: it falls through to the packet checks, where an empty
    // list fails the attempt.
    if (ret != 0 && ret != kTryAgain) {
      log(LogLevel::warn, fmt::format("Encoder {} test attempt {} returned error: {}", c.name, n, ret));
      last_error = ret;
      continue;
    }
    auto elapsed = env.now() - start;
    long long ms = elapsed.count() < 0
                       ? 0
                       : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    auto& packets = encoder->output_list();
    // Measured after encode() has returned, so a slow encode is rejected but a hanging one is not
    // interrupted. 2999 ms passes, 3000 ms does not.
    bool fast = ms < 3000;
    if (key_mode) {
      if (fast && !packets.empty()) {
        log(LogLevel::debug, fmt::format("Encoder {} test passed on attempt {} (frames: {})", c.name,
                                         n, packets.size()));
        return true;
      }
      if (packets.empty())
        log(LogLevel::trace, fmt::format("Encoder {} test produced no output on attempt {}", c.name, n));
      else
        log(LogLevel::debug, fmt::format("Encoder {} test failed on attempt {} - frames: {}, timeout: {}ms",
                                         c.name, n, packets.size(), ms));
    } else {
      // With no retries, the first frame must come straight back as exactly one key packet; an
      // encoder that buffers its first frame fails here.
      if (fast && packets.size() == 1 && packets[0].key == 1) {
        log(LogLevel::debug, fmt::format("Encoder {} test passed on attempt {}", c.name, n));
        return true;
      }
      if (packets.size() == 1)
        log(LogLevel::debug, fmt::format("Encoder {} test failed on attempt {} - key: {}, timeout: {}ms",
                                         c.name, n, packets[0].key == 1 ? 1 : 0, ms));
      else
        log(LogLevel::debug, fmt::format("Encoder {} test failed on attempt {} - wrong frame count: {}",
                                         c.name, n, packets.size()));
    }
  }
  // last_error holds the latest error code, even when later attempts failed for another reason
  // such as empty output.
  log(LogLevel::debug,
      fmt::format("Encoder {} test failed after retries{}", c.name,
                  last_error ? fmt::format(" (last err: {})", *last_error) : std::string{}));
  return false;
}

}  // namespace

const char* log_name(HwCodecFormat format) {
  switch (format) {
    case HwCodecFormat::H264: return "H264";
    case HwCodecFormat::H265: return "H265";
    case HwCodecFormat::VP8: return "VP8";
    case HwCodecFormat::VP9: return "VP9";
  }
  return "?";
}

DetectEnv DetectEnv::system() {
  DetectEnv env;
  env.probe_nvidia = [] { return hwcodec::probe_nvidia(); };
  env.probe_amf = [] { return hwcodec::probe_amf(); };
  env.probe_intel = [] { return hwcodec::probe_intel(); };
  env.probe_rkmpp = [] { return hwcodec::probe_rkmpp(); };
  env.probe_v4l2m2m = [] { return hwcodec::probe_v4l2m2m(); };
  // A failed create stays null rather than being wrapped, which is what test_candidate checks for.
  env.create_encoder = [](const RamEncodeParams& p) -> std::unique_ptr<TestEncoder> {
    auto e = RamEncoder::create(p);
    if (!e) return nullptr;
    return std::make_unique<RamTestEncoder>(std::move(e));
  };
  env.now = [] { return std::chrono::steady_clock::now(); };
  return env;
}

std::vector<EncoderCandidate> detect_hw_encoders(const RamEncodeParams& test_params,
                                                 const DetectEnv& env) {
  using F = HwCodecFormat;
  using utils::LogLevel;
  bool nv = env.probe_nvidia() == 0;
  bool amf = env.probe_amf() == 0;
  bool intel = env.probe_intel() == 0;
  log(LogLevel::debug,
      fmt::format("GPU support detected - NV: {}, AMF: {}, Intel: {}", nv, amf, intel));
  // Insertion order is test order and also the order of the result; priority is carried along but
  // nothing here sorts by it.
  std::vector<EncoderCandidate> candidates;
  if (nv) candidates.insert(candidates.end(), {{"h264_nvenc", F::H264, 0}, {"hevc_nvenc", F::H265, 0}});
  if (intel) candidates.insert(candidates.end(), {{"h264_qsv", F::H264, 1}, {"hevc_qsv", F::H265, 1}});
  if (amf) candidates.insert(candidates.end(), {{"h264_amf", F::H264, 2}, {"hevc_amf", F::H265, 2}});
  if (env.probe_rkmpp() == 0) {
    log(LogLevel::debug, "RKMPP hardware detected, adding Rockchip encoders");
    candidates.insert(candidates.end(), {{"h264_rkmpp", F::H264, 3}, {"hevc_rkmpp", F::H265, 3}});
  }
  // VAAPI depends on a render node such as renderD128, not on a vendor probe, so it can be listed
  // beside another family. It is the only hardware source of VP8 and VP9 here.
  if (has_render_node(env.dri_dir))
    candidates.insert(candidates.end(), {{"h264_vaapi", F::H264, 4},
                                         {"hevc_vaapi", F::H265, 4},
                                         {"vp8_vaapi", F::VP8, 4},
                                         {"vp9_vaapi", F::VP9, 4}});
  if (env.probe_v4l2m2m() == 0) {
    log(LogLevel::debug, "V4L2 M2M hardware detected, adding V4L2 encoders");
    candidates.insert(candidates.end(),
                      {{"h264_v4l2m2m", F::H264, 5}, {"hevc_v4l2m2m", F::H265, 5}});
  }

  std::vector<EncoderCandidate> result;
  int length = 0;
  if (ffmpeg_ram_frame_layout(test_params.pixfmt, test_params.width, test_params.height,
                              test_params.align, nullptr, nullptr, &length) != 0 ||
      length <= 0) {
    log(LogLevel::debug, "Failed to generate dummy YUV data");
    // Without a frame size nothing can be tested, so detection goes on with software encoders
    // alone.
    candidates.clear();
  }
  // Built even after a failed layout, so a negative length is raised to 0 before the cast would
  // make it a huge size.
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(std::max(length, 0)), 0);
  for (auto& c : candidates)
    if (test_candidate(c, test_params, frame, env)) result.push_back(c);

  static const EncoderCandidate kSoftware[] = {{"libx264", F::H264, 3},
                                               {"libx265", F::H265, 3},
                                               {"libvpx", F::VP8, 3},
                                               {"libvpx-vp9", F::VP9, 3}};
  // Coverage is per format, and software entries are added untested. If only h264_nvenc and
  // hevc_nvenc passed, libvpx and libvpx-vp9 are appended; if nothing passed, all four are.
  for (auto& s : kSoftware) {
    bool covered = false;
    for (auto& r : result) covered = covered || r.format == s.format;
    if (covered) continue;
    log(LogLevel::debug, fmt::format("Adding software {} encoder: {}", log_name(s.format), s.name));
    result.push_back(s);
  }
  return result;
}

}  // namespace tessery::hwcodec
