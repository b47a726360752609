/*
 * Checks that a TaskGroup cancels its tasks, reports when they have ended and survives one that
 * throws. Tasks are spawned into the group, on the test's own executor or on a separate one-thread
 * loop, and the test then watches size() and wait(). The counter of ended tasks outlives the
 * coroutines that refer to it.
 */
#include "utils/task_group.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tessery::utils {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using test::sleep_for;

// Sleeps far longer than a test lasts, so it ends early just through cancellation. The error comes
// back as a value instead of an exception, which lets the count go up before the coroutine
// returns.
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
    // Nothing has been cancelled yet, so this wait runs out and returns false, with the tasks left
    // in the group.
    EXPECT_FALSE(co_await tasks.wait(10ms));
    tasks.cancel();
    EXPECT_TRUE(co_await tasks.wait(5s));
  }(), 3);
  EXPECT_EQ(ended, 5);
  EXPECT_EQ(tasks.size(), 0u);
}

// A connection's loop: one thread, no strand; the group is cancelled and awaited from elsewhere.
TEST(TaskGroup, SerialTasksOnAOneThreadLoopEndWhenCancelledFromAnother) {
  asio::io_context loop{1};
  // Keeps run() from returning before the first task is spawned.
  auto work = asio::make_work_guard(loop);
  std::thread thread{[&] { loop.run(); }};
  std::atomic<int> ended{0};
  TaskGroup tasks;
  run_async([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) tasks.spawn_serial(loop.get_executor(), sleeper(ended), "sleeper");
    co_await sleep_for(5ms);
    EXPECT_EQ(tasks.size(), 5u);
    tasks.cancel();
    EXPECT_TRUE(co_await tasks.wait(5s));
  }(), 3);
  // Without this the join below would never return, as the guard keeps the loop running even with
  // no tasks.
  work.reset();
  thread.join();
  EXPECT_EQ(ended, 5);
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(TaskGroup, TaskThatThrowsIsCaughtAndRemoved) {
  TaskGroup tasks;
  run_async([&]() -> asio::awaitable<void> {
    tasks.spawn(co_await asio::this_coro::executor,
                []() -> asio::awaitable<void> {
                  throw std::runtime_error("boom");
                  // Never reached, but it makes the lambda a coroutine, so the exception is thrown
                  // inside the task and not at the call.
                  co_return;
                }(),
                "thrower");
    EXPECT_TRUE(co_await tasks.wait(5s));
  }());
}

}  // namespace
}  // namespace tessery::utils
