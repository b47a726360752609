#include "audio/monitor.hpp"

#include "utils/log.hpp"

namespace tessery::audio {
namespace {
utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::audio::monitor");
  return *logger;
}
}  // namespace

AudioMonitor::AudioMonitor(std::chrono::nanoseconds throttle) : throttle_(throttle) {}

void AudioMonitor::report_error(const std::string& code, const std::string& message) {
  bool fresh = false;
  {
    std::lock_guard lock{mutex_};
    fresh = last_message_ != message;
    last_message_ = message;
    error_ = std::pair{code, message};
  }
  // Asked every time: a first report that logs must also start its key's interval, or the next
  // repeat of the same text is logged as well.
  bool due = throttle_.should_log("audio_" + code);
  if (fresh || due) log().warn("Audio error: {}", message);
}

void AudioMonitor::report_recovered() {
  std::lock_guard lock{mutex_};
  if (error_) log().info("Audio recovered from: {}", error_->second);
  error_.reset();
  last_message_.reset();
}

void AudioMonitor::reset() {
  {
    std::lock_guard lock{mutex_};
    error_.reset();
    last_message_.reset();
  }
  throttle_.clear();
}

std::optional<std::pair<std::string, std::string>> AudioMonitor::error() const {
  std::lock_guard lock{mutex_};
  return error_;
}

}  // namespace tessery::audio
