#pragma once

#include "utils/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::test {

struct LogRecord {
  std::string target;
  utils::LogLevel level;
  std::string text;
};

/// Collects the records of some log targets (at every level) while it lives.
class LogCapture {
public:
  explicit LogCapture(std::vector<std::string> targets) : sink_(std::make_shared<Sink>()) {
    for (auto& t : targets) {
      auto logger = utils::get_logger(t);
      saved_.push_back({logger, logger->level()});
      logger->sinks().push_back(sink_);
      logger->set_level(utils::LogLevel::trace);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level] : saved_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      logger->set_level(level);
    }
  }

  std::vector<LogRecord> records() const {
    std::lock_guard lock{sink_->records_mutex};
    return sink_->records;
  }
  /// Records whose text contains `part` (and, when given, has `level`).
  std::size_t count(std::string_view part) const {
    auto all = records();
    return std::count_if(all.begin(), all.end(),
                         [&](auto& r) { return r.text.find(part) != std::string::npos; });
  }
  std::size_t count(utils::LogLevel level, std::string_view part) const {
    auto all = records();
    return std::count_if(all.begin(), all.end(), [&](auto& r) {
      return r.level == level && r.text.find(part) != std::string::npos;
    });
  }
  bool has(std::string_view target, utils::LogLevel level, std::string_view text) const {
    for (auto& r : records())
      if (r.target == target && r.level == level && r.text == text) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock{sink_->records_mutex};
    sink_->records.clear();
  }

private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex records_mutex;
    std::vector<LogRecord> records;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock{records_mutex};
      records.push_back({std::string{msg.logger_name.data(), msg.logger_name.size()}, msg.level,
                         std::string{msg.payload.data(), msg.payload.size()}});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<utils::Logger>, utils::LogLevel>> saved_;
};

}  // namespace tessery::test
