/*
 * Sends log records to standard output, filtered by target. A process-wide registry holds the
 * filter, the sink and one logger per target; get_logger() creates loggers on demand, and
 * init_logging() fills in the sink and level of those that already exist. A record that passes its
 * logger's level reaches StdoutSink, where LineFormatter and append_line() turn it into one text
 * line. LogFilter turns the directive text into the level that each logger gets.
 */
#include "utils/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace tessery::utils {
namespace {

// Matches exactly and in lower case only: "INFO" is no level, and LogFilter::parse() then refuses
// the whole text.
std::optional<LogLevel> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"trace", LogLevel::trace}, {"debug", LogLevel::debug},   {"info", LogLevel::info},
      {"warn", LogLevel::warn},   {"warning", LogLevel::warn},  {"error", LogLevel::err},
      {"err", LogLevel::err},     {"critical", LogLevel::critical}, {"off", LogLevel::off},
  };
  for (auto& [name, level] : kNames)
    if (s == name) return level;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The rest after the directive has to be empty or start with "::", so "tessery::log" covers
// "tessery::log::file" but not "tessery::logger".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Level names as the output shows them, right-aligned in five characters.
std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "TRACE";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return " INFO";
    case LogLevel::warn: return " WARN";
    // Critical records are shown as ERROR too.
    default: return "ERROR";
  }
}

std::string_view level_color(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "\x1b[35m";
    case LogLevel::debug: return "\x1b[34m";
    case LogLevel::info: return "\x1b[32m";
    case LogLevel::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

void append_line(spdlog::memory_buf_t& out, std::chrono::system_clock::time_point time,
                 std::string_view target, LogLevel level, std::string_view message, bool colors) {
  using namespace std::chrono;
  auto since_epoch = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  // What is left after the whole seconds: 1.25 s since the epoch gives secs 1 and micros 250000,
  // printed as .250000.
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t t = secs.count();
  std::tm tm{};
  // UTC, as the Z in the output says; the _r form fills the caller's tm instead of a static one
  // shared by all threads.
  gmtime_r(&t, &tm);
  auto it = std::back_inserter(out);
  if (colors) {
    fmt::format_to(it, "\x1b[2m{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   micros, level_color(level), level_text(level), target, message);
  } else {
    fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                   level_text(level), target, message);
  }
}

class LineFormatter final : public spdlog::formatter {
public:
  explicit LineFormatter(bool colors) : colors_(colors) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_line(dest, msg.time, {msg.logger_name.data(), msg.logger_name.size()}, msg.level,
                {msg.payload.data(), msg.payload.size()}, colors_);
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colors_);
  }

private:
  bool colors_;
};

// One write(2) per line, so lines of different threads never interleave.
class StdoutSink final : public spdlog::sinks::sink {
public:
  explicit StdoutSink(bool colors) : formatter_(colors) {}
  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    // Formatted into a local buffer before the lock is taken, so threads wait for each other only
    // while writing.
    formatter_.format(msg, buf);
    // A write may take only part of the line; the lock keeps another thread's line out until the
    // rest has followed.
    std::lock_guard lock{mutex_};
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      auto n = ::write(STDOUT_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      // Any other error drops the rest of the line: logging neither throws nor retries here.
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush() override {}
  // Both setters are ignored, so a pattern set through spdlog cannot change the line layout.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
  std::mutex mutex_;
  LineFormatter formatter_;
};

// The mutex guards every other member; filter and sink hold their final values once `installed` is
// set.
struct Registry {
  std::mutex mutex;
  bool installed = false;
  LogFilter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::unordered_map<std::string, std::shared_ptr<Logger>> loggers;

  // Created on first use, so a logger asked for during static initialisation finds a working
  // registry.
  static Registry& get() {
    static Registry registry;
    return registry;
  }
  // Callers hold the mutex. Before the installation each target is off, whatever the default
  // filter would say.
  LogLevel level_of(std::string_view target) const {
    return installed ? filter.level_for(target) : LogLevel::off;
  }
};

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  std::vector<LogDirective> directives;
  while (true) {
    auto comma = text.find(',');
    // Without a comma, substr() takes all that remains, and the loop ends after this entry.
    auto entry = trim(text.substr(0, comma));
    // Empty entries are skipped: "info,,tessery=debug" gives two directives.
    if (!entry.empty()) {
      auto eq = entry.find('=');
      std::string_view target = eq == std::string_view::npos ? "" : trim(entry.substr(0, eq));
      auto level = parse_level(eq == std::string_view::npos ? entry : trim(entry.substr(eq + 1)));
      // A bare level such as "info" has an empty target and covers everything, but "=info" is
      // refused: an equals sign needs a target before it.
      if (!level || (eq != std::string_view::npos && target.empty())) return std::nullopt;
      directives.push_back({std::string{target}, *level});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A text of nothing but blanks and commas is no filter, rather than one that logs nothing.
  if (directives.empty()) return std::nullopt;
  return LogFilter{std::move(directives)};
}

LogLevel LogFilter::level_for(std::string_view target) const {
  const LogDirective* best = nullptr;
  // With `>=`, the later of two equally long directives wins: "info,tessery=debug,tessery=warn"
  // gives warn for "tessery::utils", since both longer ones beat the empty target and the last
  // replaces the one before.
  for (auto& d : directives_)
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  return best ? best->level : LogLevel::off;
}

LogLevel LogFilter::most_verbose() const {
  auto level = LogLevel::off;
  // spdlog numbers its levels from trace up to off, so the smallest is the most verbose; without
  // directives the result stays off.
  for (auto& d : directives_) level = std::min(level, d.level);
  return level;
}

void init_logging(const LogFilter& filter) {
  auto& r = Registry::get();
  std::lock_guard lock{r.mutex};
  if (r.installed) {
    std::fputs("failed to initialize tracing: a global log pipeline has already been installed\n",
               stderr);
    return;
  }
  const char* no_color = std::getenv("NO_COLOR");
  // Colours are on unless NO_COLOR is set and not empty; whether the output is a terminal plays no
  // part.
  r.sink = std::make_shared<StdoutSink>(!(no_color && *no_color));
  r.filter = filter;
  r.installed = true;
  // Callers may have kept these loggers, so they are changed in place rather than replaced.
  for (auto& [name, logger] : r.loggers) {
    logger->sinks().assign(1, r.sink);
    logger->set_level(r.level_of(name));
  }
}

std::shared_ptr<Logger> get_logger(std::string_view target) {
  auto& r = Registry::get();
  std::lock_guard lock{r.mutex};
  auto it = r.loggers.find(std::string{target});
  if (it != r.loggers.end()) return it->second;
  // Before init_logging() there is no sink yet: the logger starts without one and at level off,
  // and init_logging() finds it in the map later.
  auto logger = r.sink ? std::make_shared<Logger>(std::string{target}, r.sink)
                       : std::make_shared<Logger>(std::string{target});
  logger->set_level(r.level_of(target));
  r.loggers.emplace(std::string{target}, logger);
  return logger;
}

void forward_log(std::string_view target, LogLevel level, std::string_view message) {
  // Looks the target up under the registry's lock for every record, and creates a logger that
  // stays in the map for each new target.
  auto logger = get_logger(target);
  if (logger->should_log(level)) logger->log(level, message);
}

std::string format_log_line(std::string_view target, LogLevel level, std::string_view message,
                            bool colors) {
  spdlog::memory_buf_t buf;
  // Skips registry and filter, so it formats a record of any level, even before init_logging().
  append_line(buf, std::chrono::system_clock::now(), target, level, message, colors);
  return fmt::to_string(buf);
}

}  // namespace tessery::utils
