/*
 * Runs the mutex, the read-write lock and the semaphore under real contention and checks the
 * overlap of their holders. The contention tests spawn many coroutines on strands of one
 * io_context, which four threads then run, while an Exclusion shared by the tasks records how many
 * were inside at once. The other tests need a fixed order of events: they either call the try_
 * functions directly or stagger coroutines with short sleeps. Work is always spawned before the
 * io_context runs, because run() returns once nothing is left to do.
 */
#include "utils/rwlock.hpp"
#include "utils/semaphore.hpp"

#include "support/async.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessery::utils {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using test::sleep_for;

// Goes back through the executor's queue, so other tasks can run while the caller still holds its
// lock or permit. Without this suspension a holder would finish its turn in one go and overlaps
// would rarely show.
asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Returns when the io_context has run out of work and all its threads are joined, so the caller
// may then read plain fields such as Exclusion::counter.
void run_on_pool(asio::io_context& io, unsigned threads) {
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
}

// Tasks call enter() right after getting in and decrement inside themselves before they let go;
// max_inside keeps the highest overlap seen.
struct Exclusion {
  int counter = 0;  // guarded only by the lock under test
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  void enter() {
    int now = ++inside;
    int seen = max_inside.load();
    // A failed exchange reloads seen, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
  }
};

asio::awaitable<void> increment_under_mutex(AsyncMutex& mutex, Exclusion& x) {
  for (int i = 0; i < 200; ++i) {
    auto guard = co_await mutex.lock();
    EXPECT_TRUE(guard);
    x.enter();
    // The read and the write are split by a suspension on purpose: if two holders overlapped, both
    // would write the same seen + 1 and the total would fall short of 16 * 200 = 3200.
    int seen = x.counter;
    co_await yield_now();
    x.counter = seen + 1;
    --x.inside;
  }
  ++x.done;
}

TEST(AsyncMutex, HoldersNeverOverlapAcrossAwaits) {
  asio::io_context io;
  AsyncMutex mutex;
  Exclusion x;
  for (int t = 0; t < 16; ++t)
    asio::co_spawn(asio::make_strand(io), increment_under_mutex(mutex, x), asio::detached);
  run_on_pool(io, 4);
  EXPECT_EQ(x.counter, 16 * 200);
  EXPECT_EQ(x.max_inside, 1);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheLockStaysUsable) {
  using namespace asio::experimental::awaitable_operators;
  AsyncMutex mutex;
  run_async([&]() -> asio::awaitable<void> {
    auto held = co_await mutex.lock();
    // The lock is held, so the timer wins (index 1) and the operator cancels the pending lock().
    auto raced = co_await (mutex.lock() || sleep_for(10ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_FALSE(mutex.try_lock());
    held.unlock();
    // If the cancelled waiter were still queued, the unlock could hand the mutex to it and this
    // wait would never end.
    auto again = co_await mutex.lock();
    EXPECT_TRUE(again);
  }());
}

TEST(AsyncRwLock, ReadersShareAndWriterExcludes) {
  AsyncRwLock<int> lock{1};
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1 + *r2, 2);
  EXPECT_FALSE(lock.try_write());
  r1.unlock();
  r2.unlock();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  *w = 5;
  EXPECT_FALSE(lock.try_read());
  w.unlock();
  EXPECT_EQ(*lock.try_read(), 5);
}

// A writer that waits holds back readers that come after it, so writers are never starved.
TEST(AsyncRwLock, WaitingWriterGoesBeforeLaterReaders) {
  asio::io_context io;
  AsyncRwLock<std::vector<std::string>> lock;
  // Taken before the loop runs, so the writer has to queue; the coroutine that sleeps 30ms
  // releases it.
  auto first = lock.try_read();
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand,
                 [&]() -> asio::awaitable<void> {
                   auto w = co_await lock.write();
                   w->push_back("writer");
                 },
                 asio::detached);
  asio::co_spawn(strand,
                 [&]() -> asio::awaitable<void> {
                   co_await sleep_for(10ms);  // queue behind the writer
                   auto r = co_await lock.read();
                   // A reader let in beside the first one would still find the vector empty; size
                   // 1 shows that the writer went first.
                   EXPECT_EQ(r->size(), 1u);
                 },
                 asio::detached);
  asio::co_spawn(strand,
                 [&]() -> asio::awaitable<void> {
                   co_await sleep_for(30ms);
                   first.unlock();
                 },
                 asio::detached);
  io.run();
  EXPECT_EQ(*lock.try_read(), std::vector<std::string>{"writer"});
}

asio::awaitable<void> hold_permits(AsyncSemaphore& sem, Exclusion& x) {
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(co_await sem.acquire());
    x.enter();
    co_await yield_now();
    --x.inside;
    sem.release();
  }
  ++x.done;
}

TEST(AsyncSemaphore, ManyTasksNeverExceedThePermits) {
  asio::io_context io;
  AsyncSemaphore sem{3};
  Exclusion x;
  for (int t = 0; t < 20; ++t)
    asio::co_spawn(asio::make_strand(io), hold_permits(sem, x), asio::detached);
  run_on_pool(io, 4);
  EXPECT_EQ(x.done, 20);
  EXPECT_LE(x.max_inside, 3);
  // At least two inside at once shows that the permits are shared, which a semaphore that let in
  // one task at a time would fail.
  EXPECT_GE(x.max_inside, 2);
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace tessery::utils
