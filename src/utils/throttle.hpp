#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessery::utils {

/// Lets a hot path log a repeated message at most once per interval per key.
class LogThrottler {
public:
  explicit LogThrottler(std::chrono::nanoseconds interval) : interval_(interval) {}

  /// True when the caller should log now (the time is recorded); false within one interval
  /// of the key's last allowed message.
  bool should_log(std::string_view key);
  /// Forgets every key, so each one logs again.
  void clear();

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  bool recent(std::string_view key, std::chrono::steady_clock::time_point now) const;

  const std::chrono::nanoseconds interval_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point, Hash, std::equal_to<>> last_;
};

}  // namespace tessery::utils
