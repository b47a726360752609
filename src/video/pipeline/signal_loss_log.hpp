#pragma once

#include "utils/log.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessery::video::pipeline {

/// How a capture loop tells of a loss of signal. A source that went dark (a target asleep) makes
/// the loop time out, close, re-open and probe every few seconds for as long as it stays dark:
/// the owner reads one line when the signal goes, a reminder every `kReminder` while it stays
/// away and one when frames come back; the lines of each retry go to debug meanwhile. Kept by
/// what outlives one pipeline, so a loss that outlasts a rebuild stays one loss.
class SignalLossLog {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::minutes kReminder{30};

  /// The signal is gone, for `why`: a warning at the first report of a loss and when a
  /// reminder is due, nothing otherwise.
  void lost(utils::Logger& log, time_point now, std::string_view why);
  /// A frame came: one line when it ends a loss.
  void frame(utils::Logger& log, time_point now);
  /// `usual` outside a loss, debug during one: the level of the lines each retry writes.
  utils::LogLevel retry_level(utils::LogLevel usual) const;

 private:
  std::atomic<bool> in_loss_{false};  // read by every frame without the lock
  std::mutex mutex_;
  std::optional<time_point> since_;
  time_point reminded_{};
};

/// "45 s", "12 min 5 s", "3 h 20 min".
std::string loss_duration_text(std::chrono::steady_clock::duration d);

}  // namespace tessery::video::pipeline
