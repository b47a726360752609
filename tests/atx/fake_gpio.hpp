#pragma once

#include "atx/gpio.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace tessery::test {

/// A GPIO chip in memory that records every value a line takes, with the time it took it.
class FakeGpioChip final : public atx::GpioChip, public std::enable_shared_from_this<FakeGpioChip> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Change {
    int value;
    Clock::time_point at;
  };

  explicit FakeGpioChip(std::uint32_t lines = 32) : lines_(lines) {}

  std::uint32_t line_count() const override { return lines_; }

  Result<std::unique_ptr<atx::GpioLine>> request_output(std::uint32_t offset,
                                                        const std::string& consumer,
                                                        int default_value) override {
    std::lock_guard lock{mutex_};
    if (offset >= lines_) return fail(AppError::internal("Invalid argument"));
    consumers_[offset] = consumer;
    changes_[offset].push_back({default_value, Clock::now()});
    return std::make_unique<Line>(shared_from_this(), offset);
  }

  Result<std::unique_ptr<atx::GpioLine>> request_input(std::uint32_t offset,
                                                       const std::string& consumer) override {
    std::lock_guard lock{mutex_};
    if (offset >= lines_) return fail(AppError::internal("Invalid argument"));
    consumers_[offset] = consumer;
    return std::make_unique<Line>(shared_from_this(), offset);
  }

  std::vector<Change> changes(std::uint32_t offset) const {
    std::lock_guard lock{mutex_};
    auto it = changes_.find(offset);
    return it == changes_.end() ? std::vector<Change>{} : it->second;
  }
  std::optional<std::string> consumer(std::uint32_t offset) const {
    std::lock_guard lock{mutex_};
    auto it = consumers_.find(offset);
    if (it == consumers_.end()) return std::nullopt;
    return it->second;
  }
  void set_input(std::uint32_t offset, int value) {
    std::lock_guard lock{mutex_};
    inputs_[offset] = value;
  }
  /// Reads fail (with EIO's text) from now on.
  void fail_reads() {
    std::lock_guard lock{mutex_};
    failing_reads_ = true;
  }
  /// Writes of `value` fail (with EIO's text) from now on.
  void fail_writes_of(int value) {
    std::lock_guard lock{mutex_};
    failing_.insert(value);
  }

 private:
  class Line final : public atx::GpioLine {
   public:
    Line(std::shared_ptr<FakeGpioChip> chip, std::uint32_t offset)
        : chip_(std::move(chip)), offset_(offset) {}
    Result<void> set_value(int value) override {
      std::lock_guard lock{chip_->mutex_};
      if (chip_->failing_.contains(value)) return fail(AppError::internal("Input/output error"));
      chip_->changes_[offset_].push_back({value, Clock::now()});
      return {};
    }
    Result<int> get_value() override {
      std::lock_guard lock{chip_->mutex_};
      if (chip_->failing_reads_) return fail(AppError::internal("Input/output error"));
      return chip_->inputs_[offset_];
    }

   private:
    std::shared_ptr<FakeGpioChip> chip_;
    std::uint32_t offset_;
  };

  const std::uint32_t lines_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::vector<Change>> changes_;
  std::map<std::uint32_t, std::string> consumers_;
  std::map<std::uint32_t, int> inputs_;
  std::set<int> failing_;
  bool failing_reads_ = false;
};

/// Chips by path; an unknown path fails as a missing node would.
struct FakeGpioChips {
  std::map<std::string, std::shared_ptr<FakeGpioChip>> chips;
  int opens = 0;

  atx::GpioChipOpener opener() {
    return [this](const std::string& path) -> Result<std::shared_ptr<atx::GpioChip>> {
      ++opens;
      auto it = chips.find(path);
      if (it == chips.end())
        return fail(AppError::internal("GPIO chip open failed: No such file or directory"));
      return std::static_pointer_cast<atx::GpioChip>(it->second);
    };
  }
};

}  // namespace tessery::test
