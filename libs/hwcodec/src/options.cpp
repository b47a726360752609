#include "hwcodec/options.hpp"

#include "av_util.hpp"
#include "hwcodec/log.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdint>
#include <string>

namespace tessery::hwcodec {
namespace {

constexpr std::string_view kTag = "UTIL";

void log_failure(int level, std::string_view message, int ret) {
  codec_log(level, kTag, std::string{message} + av_err_text(ret));
}

enum class Then { stop, go_on };

struct OptionRow {
  bool (*applies)(std::string_view name);
  const char* key;
  const char* text;  // null: integer option
  long long number;
  const char* failure;
  int level;
  Then then;
};

bool is_nvenc(std::string_view n) { return contains(n, "nvenc"); }
bool is_amf(std::string_view n) { return contains(n, "amf"); }
bool is_qsv(std::string_view n) { return contains(n, "qsv"); }
bool is_vaapi(std::string_view n) { return contains(n, "vaapi"); }
bool is_rkmpp(std::string_view n) { return contains(n, "rkmpp"); }
bool is_v4l2m2m(std::string_view n) { return contains(n, "v4l2m2m"); }
bool is_libvpx(std::string_view n) { return contains(n, "libvpx"); }
bool is_libvpx_vp9(std::string_view n) { return contains(n, "libvpx") && contains(n, "vp9"); }
bool is_libx264(std::string_view n) { return n == "libx264"; }
bool is_libx265(std::string_view n) { return n == "libx265"; }

// x265's own parameters: no reordering or look-ahead, and (so that a viewer joining at any key
// frame can decode) VPS/SPS/PPS repeated on every key frame. SAO on, although the fast presets
// turn it off: x265 3.5 makes the SAO state of every frame filter either way and frees it only
// when SAO is on, some 150 KB lost at every 1080p encoder open (each pipeline build).
constexpr const char* kX265Params =
    "bframes=0:rc-lookahead=0:ref=1:no-b-adapt=1:aq-mode=0:repeat-headers=1:sao=1";

const OptionRow kLatencyRows[] = {
    {is_nvenc, "delay", "0", 0, "nvenc set_lantency_free failed, ret = ", kLogError, Then::stop},
    {is_amf, "query_timeout", "1000", 0,
     "amf query_timeout option is unavailable, ret = ", kLogWarn, Then::go_on},
    {is_qsv, "async_depth", "1", 0, "qsv set_lantency_free failed, ret = ", kLogError, Then::stop},
    {is_vaapi, "async_depth", "1", 0, "vaapi set_lantency_free failed, ret = ", kLogError,
     Then::stop},
    {is_rkmpp, "async_depth", "1", 0, "rkmpp set async_depth failed, ret = ", kLogWarn,
     Then::go_on},
    {is_v4l2m2m, "num_output_buffers", nullptr, 4,
     "v4l2m2m set num_output_buffers failed, ret = ", kLogWarn, Then::go_on},
    {is_v4l2m2m, "num_capture_buffers", nullptr, 4,
     "v4l2m2m set num_capture_buffers failed, ret = ", kLogWarn, Then::go_on},
    {is_libvpx, "deadline", "realtime", 0, "libvpx set deadline realtime failed, ret = ", kLogError,
     Then::stop},
    {is_libvpx, "cpu-used", nullptr, 6, "libvpx set cpu-used failed, ret = ", kLogError,
     Then::stop},
    {is_libvpx, "lag-in-frames", nullptr, 0, "libvpx set lag-in-frames failed, ret = ", kLogError,
     Then::stop},
    {is_libvpx_vp9, "row-mt", nullptr, 1, "libvpx-vp9 set row-mt failed, ret = ", kLogError,
     Then::go_on},
    {is_libx264, "tune", "zerolatency", 0, "libx264 set tune zerolatency failed, ret = ", kLogError,
     Then::go_on},
    {is_libx265, "tune", "zerolatency", 0, "libx265 set tune zerolatency failed, ret = ", kLogError,
     Then::go_on},
};

// x264 takes a new bitrate while running only with a VBV; one second of buffer keeps frame
// sizes bounded without starving key frames.
void set_x264_vbv(AVCodecContext* c, std::int64_t bps) {
  c->rc_max_rate = bps;
  c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bps, INT32_MAX));
}

int set_row(void* priv, const OptionRow& row) {
  return row.text ? av_opt_set(priv, row.key, row.text, 0)
                  : av_opt_set_int(priv, row.key, row.number, 0);
}

}  // namespace

void set_codec_context(AVCodecContext* c, std::string_view name, int bitrate_kbps, int gop, int fps,
                       int thread_count) {
  c->max_b_frames = 0;
  c->has_b_frames = 0;
  int g = (gop >= 1 && gop <= 32766) ? gop : (fps > 0 ? fps : 30);
  c->gop_size = g;
  c->keyint_min = g;
  if (bitrate_kbps > 0) {
    std::int64_t bps = static_cast<std::int64_t>(bitrate_kbps) * 1000;
    c->bit_rate = bps;
    if (contains(name, "qsv")) {
      c->rc_max_rate = bps;
      c->bit_rate = bps - 1;
    }
    if (name == "libx264") set_x264_vbv(c, bps);
  }
  c->framerate = AVRational{fps, 1};
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  c->time_base = AVRational{1, 1000};
  c->slices = 1;
  if (name == "libx264" || name == "libx265") {
    c->thread_count = thread_count > 0 ? thread_count : 4;
    // Frame threads hold x264's output back by threads-1 frames; slice threads add no delay.
    c->thread_type = name == "libx264" ? FF_THREAD_SLICE : FF_THREAD_FRAME;
  } else {
    c->thread_count = 1;
    c->thread_type = FF_THREAD_SLICE;
  }
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_range = AVCOL_RANGE_MPEG;
  if (contains(name, "h264"))
    c->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
  else if (contains(name, "hevc"))
    c->profile = FF_PROFILE_HEVC_MAIN;
}

bool set_lantency_free(void* priv, std::string_view name) {
  for (auto& row : kLatencyRows) {
    if (!row.applies(name)) continue;
    int ret = set_row(priv, row);
    if (ret < 0) {
      log_failure(row.level, row.failure, ret);
      if (row.then == Then::stop) return false;
    }
    if (is_libx264(name) && std::string_view{row.key} == "tune") {
      // Best effort: FFmpeg 5.1 knows only some of these names, and the preset covers the rest.
      av_opt_set_int(priv, "b-adapt", 0, 0);
      av_opt_set_int(priv, "rc-lookahead", 0, 0);
      av_opt_set_int(priv, "sliced-threads", 1, 0);
      av_opt_set_int(priv, "mbtree", 0, 0);
      av_opt_set_int(priv, "aq-mode", 0, 0);
      av_opt_set(priv, "me", "dia", 0);
      av_opt_set_int(priv, "subq", 1, 0);
      av_opt_set_int(priv, "refs", 1, 0);
      // A requested key frame is an IDR with SPS/PPS in front.
      av_opt_set_int(priv, "forced-idr", 1, 0);
    }
    if (is_libx265(name) && std::string_view{row.key} == "tune") {
      av_opt_set(priv, "x265-params", kX265Params, 0);
      // Without it x265 turns a requested key frame into a plain intra picture: no IRAP, no VPS.
      av_opt_set_int(priv, "forced-idr", 1, 0);
    }
  }
  return true;
}

bool set_quality(void* priv, std::string_view name, int quality) {
  auto apply = [&](const char* family, const char* key, const char* value) {
    int ret = av_opt_set(priv, key, value, 0);
    if (ret < 0) {
      std::string message =
          std::string{family} + " set opt " + key + " " + value + " failed, ret = ";
      if (std::string_view{family} == "libx264" || std::string_view{family} == "libx265")
        message = std::string{family} + " set preset " + value + " failed, ret = ";
      log_failure(kLogError, message, ret);
      return false;
    }
    return true;
  };
  if (is_nvenc(name)) {
    if (quality == 2) return apply("nvenc", "preset", "p4");
    if (quality == 3) return apply("nvenc", "preset", "p1");
  } else if (is_amf(name)) {
    if (quality == 1) return apply("amf", "quality", "quality");
    if (quality == 2) return apply("amf", "quality", "balanced");
    if (quality == 3) return apply("amf", "quality", "speed");
  } else if (is_qsv(name)) {
    if (quality == 1) return apply("qsv", "preset", "veryslow");
    if (quality == 2) return apply("qsv", "preset", "medium");
    if (quality == 3) return apply("qsv", "preset", "veryfast");
  } else if (is_libx264(name) || is_libx265(name)) {
    const char* family = is_libx264(name) ? "libx264" : "libx265";
    const char* preset = quality == 1 ? "veryfast" : quality == 3 ? "ultrafast" : "superfast";
    return apply(family, "preset", preset);
  }
  return true;
}

bool set_rate_control(AVCodecContext* c, std::string_view name, int rc, int) {
  if (is_qsv(name)) c->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  const char* family = nullptr;
  const char* value = nullptr;
  if (is_nvenc(name)) {
    family = "nvenc";
    value = rc == 1 ? "cbr" : rc == 2 ? "vbr" : nullptr;
  } else if (is_amf(name)) {
    family = "amf";
    value = rc == 1 ? "cbr" : rc == 2 ? "vbr_latency" : nullptr;
  }
  if (!value) return true;
  int ret = av_opt_set(c->priv_data, "rc", value, 0);
  if (ret < 0) {
    log_failure(kLogError, std::string{family} + " set opt rc " + value + " failed, ret = ", ret);
    return false;
  }
  return true;
}

bool set_gpu(void* priv, std::string_view name, int gpu) {
  if (gpu < 0 || !is_nvenc(name)) return true;
  int ret = av_opt_set_int(priv, "gpu", gpu, 0);
  if (ret < 0) {
    log_failure(kLogError, "nvenc set gpu failed, ret = ", ret);
    return false;
  }
  return true;
}

bool set_context_bitrate(AVCodecContext* c, std::string_view name, int bitrate_kbps) {
  if (bitrate_kbps > 0) {
    std::int64_t bps = static_cast<std::int64_t>(bitrate_kbps) * 1000;
    c->bit_rate = bps;
    if (is_qsv(name)) c->rc_max_rate = bps;
    if (is_libx264(name)) set_x264_vbv(c, bps);
  }
  return true;
}

}  // namespace tessery::hwcodec
