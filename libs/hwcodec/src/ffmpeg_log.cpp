/*
 * Routes FFmpeg's log lines into the program's own log. Once init_logging has installed the
 * callback, each message is filtered by level, formatted into a stack buffer, checked for UTF-8
 * and forwarded under one target.
 */
#include "ffmpeg_api.hpp"
#include "hwcodec/log.hpp"
#include "utils/log.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>

namespace tessery::hwcodec::ffmpeg {
namespace {

constexpr std::string_view kFfmpegTarget = "hwcodec::ffmpeg";

std::optional<utils::LogLevel> ffmpeg_level(int level) {
  switch (level) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL:
    case AV_LOG_ERROR:
      return utils::LogLevel::err;
    case AV_LOG_WARNING:
      return utils::LogLevel::warn;
    case AV_LOG_INFO:
      return utils::LogLevel::info;
    case AV_LOG_VERBOSE:
    case AV_LOG_DEBUG:
      return utils::LogLevel::debug;
    case AV_LOG_TRACE:
      return utils::LogLevel::trace;
    // Levels without a counterpart, such as AV_LOG_QUIET, give no value and the message is
    // dropped.
    default:
      return std::nullopt;
  }
}

// FFmpeg may call this from any of its threads at once; it shares nothing but the log.
void ffmpeg_log_callback(void*, int level, const char* format, va_list args) {
  // FFmpeg hands a custom callback messages of all levels, so the filter must be here.
  if (level > av_log_get_level()) return;
  auto mapped = ffmpeg_level(level);
  if (!mapped) return;
  char buffer[1024];
  // vsnprintf returns the untruncated length: a 1500-byte message gives n = 1500, of which 1023
  // bytes are kept.
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return;
  std::string_view text{buffer,
                        std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1)};
  if (!is_utf8(text)) return;
  try {
    utils::forward_log(kFfmpegTarget, *mapped, text);
  } catch (...) {
    // An exception must not unwind into FFmpeg.
  }
}

void init_logging(int av_log_level) {
  av_log_set_level(av_log_level);
  av_log_set_callback(ffmpeg_log_callback);
}

// av_get_pix_fmt reads the string, so null is answered here with AV_PIX_FMT_NONE, which is -1.
int pixfmt_by_name(const char* name) { return name ? av_get_pix_fmt(name) : AV_PIX_FMT_NONE; }

}  // namespace

void add_logging(FfmpegApi& api) {
  api.init_logging = init_logging;
  api.pixfmt_by_name = pixfmt_by_name;
}

}  // namespace tessery::hwcodec::ffmpeg
