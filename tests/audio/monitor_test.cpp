/*
 * Checks that AudioMonitor limits how often a repeated text is logged while keeping the latest
 * error.
 */
#include "audio/monitor.hpp"

#include "hwcodec/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tessery::audio {
namespace {

using namespace std::chrono_literals;

TEST(AudioMonitor, ARepeatedTextIsLoggedOncePerIntervalANewTextAlways) {
  test::LogCapture logs{{"tessery::audio::monitor"}};
  AudioMonitor monitor{200ms};
  monitor.report_error("device_lost", "gone");
  monitor.report_error("device_lost", "gone");
  monitor.report_error("device_lost", "gone");
  EXPECT_EQ(logs.count("Audio error: gone"), 1u);
  // This comes within 200 ms of the earlier line, so it is logged only because its text differs.
  monitor.report_error("device_lost", "still gone");
  EXPECT_EQ(logs.count("Audio error: still gone"), 1u);
  // Outlasts the interval by 50 ms, so the same text may be logged again.
  std::this_thread::sleep_for(250ms);
  monitor.report_error("device_lost", "still gone");
  EXPECT_EQ(logs.count("Audio error: still gone"), 2u);
  EXPECT_EQ(monitor.error(), (std::pair<std::string, std::string>{"device_lost", "still gone"}));
}

}  // namespace
}  // namespace tessery::audio
