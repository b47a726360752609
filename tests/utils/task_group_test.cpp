#include "utils/task_group.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace tessery::utils {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using test::sleep_for;

asio::awaitable<void> sleeper(std::atomic<int>& ended) {
  asio::steady_timer timer{co_await asio::this_coro::executor, 1h};
  auto [ec] = co_await timer.async_wait(utils::use_tuple);
  if (ec == asio::error::operation_aborted) ++ended;
}

TEST(TaskGroup, CancelReachesEveryTaskAndWaitSeesThemEnd) {
  std::atomic<int> ended{0};
  TaskGroup tasks;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) tasks.spawn(ex, sleeper(ended), "sleeper");
    co_await sleep_for(5ms);
    EXPECT_EQ(tasks.size(), 5u);
    EXPECT_FALSE(co_await tasks.wait(10ms));
    tasks.cancel();
    EXPECT_TRUE(co_await tasks.wait(5s));
  }(), 3);
  EXPECT_EQ(ended, 5);
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskGroup, TaskThatThrowsIsCaughtAndRemoved) {
  TaskGroup tasks;
  run_async([&]() -> asio::awaitable<void> {
    tasks.spawn(co_await asio::this_coro::executor,
                []() -> asio::awaitable<void> {
                  throw std::runtime_error("boom");
                  co_return;
                }(),
                "thrower");
    EXPECT_TRUE(co_await tasks.wait(5s));
  }());
}

}  // namespace
}  // namespace tessery::utils
