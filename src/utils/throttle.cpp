/*
 * Limits how often a key may log by keeping the time of its last allowed message. Suppressed
 * calls, the frequent case, need only the shared lock.
 */
#include "utils/throttle.hpp"

#include <mutex>

namespace tessery::utils {

// Called with the lock held, shared or exclusive.
bool LogThrottler::recent(std::string_view key, std::chrono::steady_clock::time_point now) const {
  auto it = last_.find(key);
  if (it == last_.end()) return false;
  // Another thread may have stored a time later than `now`; that counts as zero elapsed.
  auto elapsed = now > it->second ? now - it->second : std::chrono::steady_clock::duration::zero();
  return elapsed < interval_;
}

bool LogThrottler::should_log(std::string_view key) {
  auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lock{mutex_};
    if (recent(key, now)) return false;
  }
  std::unique_lock lock{mutex_};
  // Another thread may have recorded the key between the two locks.
  if (recent(key, now)) return false;
  auto it = last_.find(key);
  if (it != last_.end())
    it->second = now;
  else
    last_.emplace(std::string{key}, now);
  return true;
}

void LogThrottler::clear() {
  std::unique_lock lock{mutex_};
  last_.clear();
}

}  // namespace tessery::utils
