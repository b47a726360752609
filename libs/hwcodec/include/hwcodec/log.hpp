#pragma once

#include <optional>
#include <string_view>

namespace tessery::hwcodec {

/// Level numbers of the codec layer's own log entry point.
enum CodecLogLevel : int {
  kLogError = 0,
  kLogWarn = 1,
  kLogInfo = 2,
  kLogDebug = 3,
  kLogTrace = 4,
};

/// The codec layer's log entry point: one record under the target "hwcodec". Texts that are not
/// UTF-8 and unknown level numbers are dropped.
void codec_log(int level, const char* text);
/// Same, with the text formed as "[" + tag + "] " + text.
void codec_log(int level, std::string_view tag, std::string_view text);

/// FFmpeg's log level from the value of ONDREL_FFMPEG_LOG (nullopt: unset or not Unicode).
int parse_ffmpeg_log_level(std::optional<std::string_view> value);

/// Loads FFmpeg, sets its log level from ONDREL_FFMPEG_LOG and routes its log into ours (target
/// "hwcodec::ffmpeg"). Runs once per process; concurrent first callers wait for it.
void init_ffmpeg_logging();

/// True when `text` is valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace tessery::hwcodec
