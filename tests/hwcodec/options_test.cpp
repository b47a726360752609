#include "hwcodec/options.hpp"

#include "hwcodec/log.hpp"
#include "hwcodec/log_capture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessery::hwcodec {
namespace {

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Context = std::unique_ptr<AVCodecContext, ContextFree>;

// A context of the named encoder when this FFmpeg has it, else a generic one.
Context context_for(const char* name) {
  return Context{avcodec_alloc_context3(avcodec_find_encoder_by_name(name))};
}

std::string option(AVCodecContext* c, const char* key) {
  uint8_t* value = nullptr;
  if (av_opt_get(c->priv_data, key, 0, &value) < 0) return "<unset>";
  std::string text = reinterpret_cast<char*>(value);
  av_free(value);
  return text;
}

TEST(SetCodecContext, FillsGenericFieldsPerEncoder) {
  struct Case {
    const char* name;
    int bitrate, gop, fps, threads;
    int want_gop, want_threads, want_thread_type, want_profile;
    std::int64_t want_bit_rate, want_max_rate;
  };
  const Case cases[] = {
      {"h264_rkmpp", 4000, 0, 30, 1, 30, 1, FF_THREAD_SLICE, FF_PROFILE_H264_CONSTRAINED_BASELINE,
       4000000, 0},
      // Slice threads: frame threads would hold every packet back by three frames. A VBV of the
      // bitrate lets x264 take bitrate changes while running.
      {"libx264", 4000, 30, 30, 0, 30, 4, FF_THREAD_SLICE, FF_PROFILE_UNKNOWN, 4000000, 4000000},
      {"libx265", 2000, 60, 30, 1, 60, 1, FF_THREAD_FRAME, FF_PROFILE_UNKNOWN, 2000000, 0},
      {"h264_qsv", 1000, 32767, 0, 1, 30, 1, FF_THREAD_SLICE, FF_PROFILE_H264_CONSTRAINED_BASELINE,
       999999, 1000000},
      {"hevc_vaapi", 0, -1, 25, 1, 25, 1, FF_THREAD_SLICE, FF_PROFILE_HEVC_MAIN, 0, 0},
      {"libvpx-vp9", 3000, 15, 30, 8, 15, 1, FF_THREAD_SLICE, FF_PROFILE_UNKNOWN, 3000000, 0},
  };
  for (auto& c : cases) {
    Context ctx{avcodec_alloc_context3(nullptr)};
    ctx->bit_rate = 0;
    set_codec_context(ctx.get(), c.name, c.bitrate, c.gop, c.fps, c.threads);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ctx->max_b_frames, 0);
    EXPECT_EQ(ctx->gop_size, c.want_gop);
    EXPECT_EQ(ctx->keyint_min, c.want_gop);
    EXPECT_EQ(ctx->bit_rate, c.want_bit_rate);
    EXPECT_EQ(ctx->rc_max_rate, c.want_max_rate);
    EXPECT_EQ(ctx->thread_count, c.want_threads);
    EXPECT_EQ(ctx->thread_type, c.want_thread_type);
    EXPECT_EQ(ctx->profile, c.want_profile);
    EXPECT_EQ(ctx->time_base.num, 1);
    EXPECT_EQ(ctx->time_base.den, 1000);
    EXPECT_EQ(ctx->framerate.num, c.fps);
    EXPECT_TRUE(ctx->flags & AV_CODEC_FLAG_LOW_DELAY);
    EXPECT_EQ(ctx->colorspace, AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(ctx->color_range, AVCOL_RANGE_MPEG);
  }
}

TEST(SetContextBitrate, QsvKeepsMaximumEqualAndZeroChangesNothing) {
  Context ctx{avcodec_alloc_context3(nullptr)};
  set_codec_context(ctx.get(), "h264_qsv", 1000, 30, 30, 1);
  EXPECT_TRUE(set_context_bitrate(ctx.get(), "h264_qsv", 1000));
  EXPECT_EQ(ctx->bit_rate, 1000000);
  EXPECT_EQ(ctx->rc_max_rate, 1000000);
  EXPECT_TRUE(set_context_bitrate(ctx.get(), "h264_qsv", -5));
  EXPECT_EQ(ctx->bit_rate, 1000000);
}

TEST(PrivateOptions, SoftwareEncodersGetLowLatencyOptionsAndPresets) {
  struct Case {
    const char* name;
    int quality;
    std::vector<std::pair<const char*, std::string>> want;
  };
  const Case cases[] = {
      {"libx264", 3, {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}}},
      {"libx264", 0, {{"preset", "superfast"}}},
      {"libx264", 1, {{"preset", "veryfast"}}},
      {"libx265",
       0,
       {{"preset", "superfast"},
        {"tune", "zerolatency"},
        {"forced-idr", "1"},
        {"x265-params",
         "bframes=0:rc-lookahead=0:ref=1:no-b-adapt=1:aq-mode=0:repeat-headers=1:sao=1"}}},
      {"libvpx", 0, {{"deadline", "1"}, {"cpu-used", "6"}, {"lag-in-frames", "0"}}},
      {"libvpx-vp9", 0, {{"deadline", "1"}, {"row-mt", "1"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context_for(c.name);
    ASSERT_TRUE(ctx && ctx->priv_data);
    EXPECT_TRUE(set_lantency_free(ctx->priv_data, c.name));
    EXPECT_TRUE(set_quality(ctx->priv_data, c.name, c.quality));
    for (auto& [key, value] : c.want) {
      auto got = option(ctx.get(), key);
      if (value == "1")
        EXPECT_TRUE(got == "1" || got == "true") << key << "=" << got;
      else
        EXPECT_EQ(got, value) << key;
    }
  }
}

TEST(PrivateOptions, RefusedOptionsStopOrGoOnAsTheRowSays) {
  test::LogCapture logs{{"hwcodec"}};
  // FFmpeg 5.1's v4l2m2m refuses 4 output buffers (minimum 6): a warning, creation goes on.
  auto m2m = context_for("h264_v4l2m2m");
  ASSERT_TRUE(m2m);
  EXPECT_TRUE(set_lantency_free(m2m->priv_data, "h264_v4l2m2m"));
  EXPECT_EQ(
      logs.count(utils::LogLevel::warn, "[UTIL] v4l2m2m set num_output_buffers failed, ret = "),
      1u);
  EXPECT_EQ(logs.count("[UTIL] v4l2m2m set num_capture_buffers failed"), 0u);
  // A required option the encoder does not know stops the creation.
  auto x264 = context_for("libx264");
  EXPECT_FALSE(set_lantency_free(x264->priv_data, "libvpx-on-x264"));
  EXPECT_EQ(logs.count(utils::LogLevel::err,
                       "[UTIL] libvpx set deadline realtime failed, ret = Option not found"),
            1u);
  EXPECT_FALSE(set_quality(x264->priv_data, "h264_amf", 3));
  EXPECT_EQ(logs.count("[UTIL] amf set opt quality speed failed, ret = Option not found"), 1u);
  // rc 3 has no mapping; a name without family sets nothing.
  EXPECT_TRUE(set_rate_control(x264.get(), "h264_nvenc", 3, 23));
  EXPECT_TRUE(set_gpu(x264->priv_data, "libx264", 2));
}

TEST(FfmpegLogLevel, ParsesNamesNumbersAndFallsBackToError) {
  const std::pair<std::optional<std::string_view>, int> cases[] = {{std::nullopt, 16},
                                                                   {"", 16},
                                                                   {"  Debug \t", 48},
                                                                   {"-8", -8},
                                                                   {"99", 99},
                                                                   {"+24", 24},
                                                                   {"+-3", 16},
                                                                   {"loud", 16},
                                                                   {"WARN", 24},
                                                                   {"warning", 24},
                                                                   {"quiet", -8},
                                                                   {"trace", 56},
                                                                   {"\xe3\x80\x80info\xc2\xa0", 32},
                                                                   {"99999999999", 16}};
  for (auto [value, want] : cases)
    EXPECT_EQ(parse_ffmpeg_log_level(value), want) << (value ? *value : "<unset>");
}

TEST(LogBridge, RoutesFfmpegAndCodecMessagesByLevel) {
  init_ffmpeg_logging();
  test::LogCapture logs{{"hwcodec", "hwcodec::ffmpeg"}};
  int saved = av_log_get_level();
  av_log_set_level(AV_LOG_ERROR);
  av_log(nullptr, AV_LOG_WARNING, "dropped %d\n", 1);
  av_log_set_level(AV_LOG_WARNING);
  av_log(nullptr, AV_LOG_WARNING, "kept %d\n", 2);
  av_log(nullptr, AV_LOG_ERROR, "bad \xff byte\n");
  av_log_set_level(saved);
  EXPECT_TRUE(logs.has("hwcodec::ffmpeg", utils::LogLevel::warn, "kept 2\n"));
  EXPECT_EQ(logs.count("dropped"), 0u);
  EXPECT_EQ(logs.count("byte"), 0u);

  codec_log(kLogDebug, "UTIL", "fine");
  codec_log(5, "UTIL", "level five");
  codec_log(-1, "UTIL", "level minus one");
  codec_log(kLogError, "UTIL", "not \xc3(utf8");
  EXPECT_TRUE(logs.has("hwcodec", utils::LogLevel::debug, "[UTIL] fine"));
  EXPECT_EQ(logs.count("level"), 0u);
  EXPECT_EQ(logs.count("utf8"), 0u);
}

}  // namespace
}  // namespace tessery::hwcodec
