#pragma once

#include "utils/throttle.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tessery::audio {

/// The current audio error and whether a repeated one is worth another log line.
class AudioMonitor {
 public:
  explicit AudioMonitor(std::chrono::nanoseconds throttle = std::chrono::seconds{5});

  /// Codes in use: "start_failed", "device_lost", "capture_error". A new text always logs; a
  /// repeated one once per throttle interval of its code.
  void report_error(const std::string& code, const std::string& message);
  void report_recovered();
  /// Clears the error and forgets every throttled key.
  void reset();

  /// (code, message) while audio has an error.
  std::optional<std::pair<std::string, std::string>> error() const;
  utils::LogThrottler& throttle() { return throttle_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_message_;
  std::optional<std::pair<std::string, std::string>> error_;
  utils::LogThrottler throttle_;
};

}  // namespace tessery::audio
