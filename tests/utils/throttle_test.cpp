/*
 * Checks that a LogThrottler lets a key through once per interval, with separate keys, after a
 * clear, with a zero interval and under simultaneous calls. One-hour intervals keep the clock out
 * of the tests that don't measure time.
 */
#include "utils/throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace tessery::utils {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottler, AllowsOncePerIntervalPerExactKey) {
  LogThrottler throttle{1h};
  EXPECT_TRUE(throttle.should_log("capture"));
  EXPECT_FALSE(throttle.should_log("capture"));
  EXPECT_TRUE(throttle.should_log("Capture"));  // keys differ by case
  EXPECT_TRUE(throttle.should_log("encode"));
  // Forgets all keys, so both are due again although the hour has not passed.
  throttle.clear();
  EXPECT_TRUE(throttle.should_log("capture"));
  EXPECT_TRUE(throttle.should_log("encode"));
  EXPECT_FALSE(throttle.should_log("encode"));
}

TEST(LogThrottler, AllowsAgainOnceTheIntervalHasPassed) {
  LogThrottler throttle{20ms};
  EXPECT_TRUE(throttle.should_log("k"));
  EXPECT_FALSE(throttle.should_log("k"));
  std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(throttle.should_log("k"));
}

TEST(LogThrottler, ZeroIntervalAlwaysAllows) {
  LogThrottler throttle{0ns};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.should_log("k"));
}

TEST(LogThrottler, ExactlyOneOfManySimultaneousCallersLogs) {
  for (int round = 0; round < 20; ++round) {
    LogThrottler throttle{1h};
    std::atomic<int> allowed{0};
    // Holds the eight threads until the last one arrives, so that their calls fall as close
    // together as possible.
    std::barrier start{8};
    {
      // The jthreads join at the end of this block, which makes allowed final before it is
      // checked.
      std::vector<std::jthread> threads;
      for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
          start.arrive_and_wait();
          if (throttle.should_log("due")) ++allowed;
        });
    }
    ASSERT_EQ(allowed, 1);
  }
}

}  // namespace
}  // namespace tessery::utils
