#include "video/pipeline/signal_loss_log.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <memory>

namespace tessery::video::pipeline {
namespace {

using namespace std::chrono_literals;

// A night without signal: the capture side reports the loss at every retry, every two seconds
// for eight hours, and the log holds the loss, a reminder each half hour and the return.
TEST(SignalLossLog, ANightOfRetriesWritesTheLossRemindersAndTheReturn) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  utils::Logger log{"capture", sink};
  log.set_level(utils::LogLevel::trace);
  log.set_pattern("%l %v");
  SignalLossLog loss;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(loss.retry_level(utils::LogLevel::info), utils::LogLevel::info);
  loss.frame(log, start);  // frames while the signal is there write nothing
  auto now = start;
  for (; now < start + 8h; now += 2s) {
    loss.lost(log, now, "the capture stopped delivering frames");
    EXPECT_EQ(loss.retry_level(utils::LogLevel::warn), utils::LogLevel::debug);
  }
  loss.frame(log, now);
  loss.frame(log, now + 1s);
  EXPECT_EQ(loss.retry_level(utils::LogLevel::info), utils::LogLevel::info);
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u + 15u + 1u);
  EXPECT_EQ(lines.front(),
            "warning No signal: the capture stopped delivering frames; capture retries "
            "quietly until it comes back\n");
  EXPECT_EQ(lines[2],
            "warning Still no signal after 1 h 0 min: the capture stopped delivering frames\n");
  EXPECT_EQ(lines.back(), "info Signal back after 8 h 0 min: capture delivers frames again\n");
  // The next loss is a loss of its own.
  loss.lost(log, now + 1min, "the bridge reports no_cable");
  loss.frame(log, now + 1min + 45s);
  lines = sink->last_formatted(2);
  EXPECT_EQ(lines[0],
            "warning No signal: the bridge reports no_cable; capture retries quietly until "
            "it comes back\n");
  EXPECT_EQ(lines[1], "info Signal back after 45 s: capture delivers frames again\n");
}

}  // namespace
}  // namespace tessery::video::pipeline
