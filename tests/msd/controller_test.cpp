#include "msd/controller.hpp"

#include "hwcodec/log_capture.hpp"

#include <gtest/gtest.h>

namespace tessery::msd {
namespace {

constexpr auto kTarget = "tessery::msd::controller";

TEST(MsdHealthMonitor, RepeatsAreThrottledAndTheRecoveryCountsThem) {
  test::LogCapture logs{{kTarget}};
  MsdHealthMonitor monitor;
  monitor.report_recovered();
  EXPECT_EQ(logs.count("MSD recovered"), 0u) << "nothing to recover from";

  for (int i = 0; i < 3; ++i) monitor.report_error("LUN write failed", "lun_write");
  // The first logs as new, the first repeat opens the key's 5 s interval, the rest stay quiet.
  EXPECT_EQ(logs.count("MSD error: LUN write failed (code: lun_write"), 2u);
  // Another code logs at once, and so does the first one coming back after it.
  monitor.report_error("Image missing", "image_missing");
  monitor.report_error("LUN write failed", "lun_write");
  EXPECT_TRUE(logs.has(kTarget, utils::LogLevel::warn,
                       "MSD error: Image missing (code: image_missing, count: 4)"));
  EXPECT_TRUE(logs.has(kTarget, utils::LogLevel::warn,
                       "MSD error: LUN write failed (code: lun_write, count: 5)"));
  EXPECT_FALSE(monitor.healthy());
  EXPECT_EQ(monitor.last_error(), "LUN write failed");

  monitor.report_recovered();
  EXPECT_TRUE(logs.has(kTarget, utils::LogLevel::info, "MSD recovered after 5 errors"));
  EXPECT_TRUE(monitor.healthy());
  EXPECT_EQ(monitor.last_error(), std::nullopt);
  EXPECT_EQ(monitor.error_count(), 0u);

  // The throttle starts afresh: the first error after a recovery is logged again.
  monitor.report_error("LUN write failed", "lun_write");
  EXPECT_TRUE(logs.has(kTarget, utils::LogLevel::warn,
                       "MSD error: LUN write failed (code: lun_write, count: 1)"));
}

}  // namespace
}  // namespace tessery::msd
