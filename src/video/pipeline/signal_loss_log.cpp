/*
 * Boils the reports of a capture loop down to a few log lines. The mutex guards `since_` and
 * `reminded_`; the atomic flag mirrors whether `since_` is set, so a frame outside a loss costs
 * one load and no lock.
 */
#include "video/pipeline/signal_loss_log.hpp"

#include <fmt/format.h>

namespace tessery::video::pipeline {

std::string loss_duration_text(std::chrono::steady_clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Cut down to whole units: 725 s gives "12 min 5 s", and 12059 s gives "3 h 20 min" with its
  // last 59 s dropped.
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
}

void SignalLossLog::lost(utils::Logger& log, time_point now, std::string_view why) {
  std::lock_guard lock{mutex_};
  if (!since_) {
    since_ = reminded_ = now;
    in_loss_.store(true, std::memory_order_release);
    log.warn("No signal: {}; capture retries quietly until it comes back", why);
    return;
  }
  if (now - reminded_ < kReminder) return;
  reminded_ = now;
  log.warn("Still no signal after {}: {}", loss_duration_text(now - *since_), why);
}

void SignalLossLog::frame(utils::Logger& log, time_point now) {
  if (!in_loss_.load(std::memory_order_acquire)) return;
  std::lock_guard lock{mutex_};
  // Asked again under the lock, as another caller may have ended the loss since the flag was read.
  if (!since_) return;
  log.info("Signal back after {}: capture delivers frames again",
           loss_duration_text(now - *since_));
  since_.reset();
  in_loss_.store(false, std::memory_order_release);
}

utils::LogLevel SignalLossLog::retry_level(utils::LogLevel usual) const {
  return in_loss_.load(std::memory_order_acquire) ? utils::LogLevel::debug : usual;
}

}  // namespace tessery::video::pipeline
