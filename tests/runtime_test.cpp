#include "runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace tessery {
namespace {

using namespace std::chrono_literals;

TEST(MainError, CausesFollowAfterABlankLine) {
  const std::pair<MainError, std::string_view> cases[] = {
      {{"boom", {}}, "Error: boom\n"},
      {{"boom", {"disk full"}}, "Error: boom\n\nCaused by:\n    disk full\n"},
      {{"boom", {"a", "b"}}, "Error: boom\n\nCaused by:\n    0: a\n    1: b\n"},
  };
  for (auto& [error, text] : cases) EXPECT_EQ(format_main_error(error), text);
}

TEST(Runtime, BlockOnReturnsTheResultOfTheMainTask) {
  Runtime runtime{2};
  auto ok = runtime.block_on([]() -> asio::awaitable<std::expected<void, MainError>> { co_return std::expected<void, MainError>{}; }());
  EXPECT_TRUE(ok);
  auto bad = runtime.block_on([]() -> asio::awaitable<std::expected<void, MainError>> {
    co_return std::unexpected(MainError{"no", {}});
  }());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no");
}

TEST(Runtime, ShutdownWaitsForABlockingJobStillRunning) {
  std::atomic<bool> finished{false};
  std::latch started{1};
  {
    Runtime runtime{2};
    runtime.block_on([](Runtime& rt, std::atomic<bool>& finished,
                        std::latch& started) -> asio::awaitable<std::expected<void, MainError>> {
      rt.blocking().submit([&] {
        started.count_down();
        std::this_thread::sleep_for(50ms);
        finished = true;
      });
      started.wait();
      co_return std::expected<void, MainError>{};
    }(runtime, finished, started));
    runtime.shutdown();
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace tessery
