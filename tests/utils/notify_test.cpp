#include "utils/notify.hpp"
#include "utils/task_group.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <thread>

namespace tessery::utils {
namespace {

using namespace std::chrono_literals;

// A wake-up given from another thread while a wait is being cancelled: the cancelled wait takes
// it, or the next wait does. It is never dropped in between.
TEST(Notify, AWakeUpRacingACancelledWaitIsKept) {
  asio::io_context loop{1};
  auto work = asio::make_work_guard(loop);
  std::thread thread{[&] { loop.run(); }};
  for (int round = 0; round < 500; ++round) {
    Notify notify{loop.get_executor()};
    std::atomic<int> woken_by{-1};  // which wait saw the wake-up; 0: none
    TaskGroup tasks;
    tasks.spawn_serial(loop.get_executor(),
                       [](Notify notify, std::atomic<int>& woken_by) -> asio::awaitable<void> {
                         if (co_await notify.wait()) {
                           woken_by = 1;
                           co_return;
                         }
                         co_await asio::this_coro::reset_cancellation_state();
                         bool again = co_await notify.wait_for(5s) == Notify::Wait::notified;
                         woken_by = again ? 2 : 0;
                       }(notify, woken_by));
    std::this_thread::sleep_for(1ms);  // the task waits
    std::thread other{[&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 20));
      notify.notify();
    }};
    tasks.cancel();
    other.join();
    for (int i = 0; i < 6000 && woken_by == -1; ++i) std::this_thread::sleep_for(1ms);
    if (woken_by <= 0) {
      ADD_FAILURE() << "round " << round << ": the wake-up was lost";
      break;
    }
  }
  work.reset();
  thread.join();
}

// A wake-up landing as a timed wait runs out: that wait or the next one sees it.
TEST(Notify, AWakeUpRacingATimeOutIsKept) {
  test::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int round = 0; round < 300; ++round) {
      Notify notify{executor};
      std::thread other{[&] {
        std::this_thread::sleep_for(std::chrono::microseconds(900 + round % 200));
        notify.notify();
      }};
      bool seen = false;
      for (int waits = 0; !seen && waits < 100; ++waits)
        seen = co_await notify.wait_for(1ms) == Notify::Wait::notified;
      other.join();
      if (!seen) {
        ADD_FAILURE() << "round " << round << ": the wake-up was lost";
        break;
      }
    }
  }());
}


// Tasks still waiting when their io_context goes are dropped with it: their frames are freed
// (the leak checker sees any that are not), whether they wait on one Notify or on their own.
TEST(Notify, WaitsLeftWhenTheirLoopIsDestroyedAreDropped) {
  std::atomic<int> alive{0};
  struct Count {
    std::atomic<int>& n;
    explicit Count(std::atomic<int>& n) : n(n) { ++n; }
    ~Count() { --n; }
  };
  {
    asio::io_context loop;
    Notify shared{loop.get_executor()};
    for (int i = 0; i < 1000; ++i) {
      auto own = Notify{loop.get_executor()};
      asio::co_spawn(loop, [](Notify notify, std::atomic<int>& alive) -> asio::awaitable<void> {
        Count held{alive};
        co_await notify.wait();
      }(i % 2 ? shared : own, alive), asio::detached);
    }
    loop.run_for(20ms);
    shared.notify();  // one of them goes on: it ends
    loop.run_for(20ms);
    EXPECT_EQ(alive, 999);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace tessery::utils
