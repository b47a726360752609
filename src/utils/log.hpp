#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::utils {

using LogLevel = spdlog::level::level_enum;
using Logger = spdlog::logger;

/// The program's own target; every module logs under "tessery::<area>::<module>".
inline constexpr std::string_view kAppTarget = "tessery";
/// The HTTP server's request-trace layer.
inline constexpr std::string_view kHttpTraceTarget = "http_trace";
/// The SCTP transport of WebRTC data channels.
inline constexpr std::string_view kSctpTarget = "webrtc_sctp";
/// The logging facility's own filter variable; a valid value replaces the command line's choice.
inline constexpr const char* kLogFilterEnv = "SPDLOG_LEVEL";

struct LogDirective {
  std::string target;  // empty: every target
  LogLevel level;
  friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

/// Directives per target; a directive covers its target and every "target::child". The longest
/// matching directive decides; a target that none matches is not logged.
class LogFilter {
public:
  LogFilter() = default;
  explicit LogFilter(std::vector<LogDirective> directives) : directives_(std::move(directives)) {}

  /// Reads "level" or "target=level" entries separated by commas; nullopt when any entry is bad.
  static std::optional<LogFilter> parse(std::string_view text);

  LogLevel level_for(std::string_view target) const;
  /// For forwarders of other logging facades, which set their own maximum from it.
  LogLevel most_verbose() const;
  const std::vector<LogDirective>& directives() const { return directives_; }

private:
  std::vector<LogDirective> directives_;
};

/// Installs the process-wide filter and output (standard output, one write per line). Only the
/// first call installs; a later one reports "failed to initialize tracing: ..." on standard error.
void init_logging(const LogFilter& filter);

/// The shared logger of a target. Loggers obtained before `init_logging` log nothing until it runs.
std::shared_ptr<Logger> get_logger(std::string_view target);

/// Entry for records of other logging facades (FFmpeg, GStreamer), filtered by their own target.
void forward_log(std::string_view target, LogLevel level, std::string_view message);

/// Formats one record as the output does, without colours: for tests and benchmarks.
std::string format_log_line(std::string_view target, LogLevel level, std::string_view message,
                            bool colors);

}  // namespace tessery::utils
