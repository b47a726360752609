/*
 * Checks that the pool runs jobs off the caller's thread, brings results and exceptions back
 * through co_await, and grows and shrinks its threads within its limit. Jobs with a result go
 * through run(), awaited in coroutines that run_async drives; plain jobs go through submit() and
 * signal their progress with latches and atomics.
 */
#include "utils/blocking_pool.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

namespace tessery::utils {
namespace {

using namespace std::chrono_literals;
using test::run_async;

TEST(BlockingPool, ResultComesBackOnTheCallersThread) {
  BlockingPool pool{4};
  auto [value, job_thread, caller_thread] = run_async([&]() -> asio::awaitable<std::tuple<int, std::thread::id, std::thread::id>> {
    std::thread::id job_thread;
    int v = co_await pool.run([&] {
      job_thread = std::this_thread::get_id();
      return 42;
    });
    co_return std::tuple{v, job_thread, std::this_thread::get_id()};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(job_thread, caller_thread);
  EXPECT_EQ(caller_thread, std::this_thread::get_id());  // run_async runs the io_context here
}

TEST(BlockingPool, JobWithoutResult) {
  BlockingPool pool{2};
  std::atomic<bool> ran{false};
  test::run_async([&]() -> asio::awaitable<void> {
    auto job = pool.run([&] { ran = true; });
    co_await std::move(job);
  }());
  EXPECT_TRUE(ran);
}

// Jobs holding short strings (inline buffers) and long ones arrive intact. GCC 12 breaks a
// capturing lambda made inside the co_await expression itself, so the job is named first.
TEST(BlockingPool, JobCapturesSurviveTheHandOver) {
  BlockingPool pool{2};
  auto joined = test::run_async([&]() -> asio::awaitable<std::string> {
    std::string a = "abc", b(200, 'x');
    std::string out;
    for (int i = 0; i < 50; ++i) {
      auto job = pool.run([a, b] { return a + b.substr(0, 3); });
      out = co_await std::move(job);
    }
    co_return out;
  }());
  EXPECT_EQ(joined, "abcxxx");
}

TEST(BlockingPool, ExceptionOfAJobReachesTheCaller) {
  BlockingPool pool{2};
  // The awaitable goes straight to run_async, so the exception crosses from the pool thread to
  // this one. The lambda needs its -> int, since a body that only throws would be deduced as void.
  EXPECT_THROW(run_async(pool.run([]() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
}

TEST(BlockingPool, ThreadsGrowUpToTheLimitAndQueueBeyondIt) {
  BlockingPool pool{3};
  std::latch release{1};
  std::atomic<int> running{0}, max_running{0}, done{0};
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(pool.submit([&] {
      // Keeps the highest count seen without a lock. A failed exchange reloads seen: with now at 2
      // and another job having stored 3, seen becomes 3 and the loop ends without lowering it.
      int now = ++running;
      int seen = max_running.load();
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {}
      // Holds the job on its thread, so three jobs occupy the pool and the other five must queue.
      release.wait();
      --running;
      ++done;
    }));
  while (running < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.thread_count(), 3u);
  release.count_down();
  while (done < 8) std::this_thread::sleep_for(1ms);
  // Checked after all eight jobs are done, so it also covers the five that ran after the release.
  EXPECT_EQ(max_running, 3);
}

TEST(BlockingPool, ShutdownWaitsForRunningJobsAndRefusesNewOnes) {
  BlockingPool pool{2};
  std::atomic<bool> finished{false};
  std::latch started{1};
  pool.submit([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Makes sure the job is running, not merely queued, when shutdown begins. The job then sleeps 50
  // ms, so finished is true only if shutdown waited.
  started.wait();
  pool.shutdown();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(BlockingPool, IdleThreadsEndAfterKeepAlive) {
  BlockingPool pool{4, 20ms};
  std::latch done{2};
  pool.submit([&] { done.count_down(); });
  pool.submit([&] { done.count_down(); });
  done.wait();
  // Threads end in their own time after the 20 ms keep-alive, so the count is polled for up to
  // about 5 seconds.
  for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::latch again{1};
  pool.submit([&] { again.count_down(); });  // a fresh thread starts after the old ones ended
  again.wait();
}

}  // namespace
}  // namespace tessery::utils
