#include "device_info_broadcaster.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tessery {
namespace {

using namespace std::chrono_literals;
using test::sleep_for;

struct Counting {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  SnapshotPublisher publisher() {
    return [count = count]() -> asio::awaitable<void> {
      ++*count;
      co_return;
    };
  }
};

// Drives the broadcaster for a while on a real clock; counts are behaviour, not speed: each
// check leaves many debounce intervals of slack.
asio::awaitable<void> scenario(EventBus& bus, Counting& c, std::chrono::milliseconds debounce) {
  utils::TaskGroup tasks;
  spawn_device_info_broadcaster(bus, c.publisher(), tasks, co_await asio::this_coro::executor, debounce);
  co_await sleep_for(20ms);
  EXPECT_EQ(*c.count, 0);  // no trigger, no broadcast

  bus.publish(StreamStateChanged{"streaming"});  // first trigger: served at once
  co_await sleep_for(debounce / 4);
  EXPECT_EQ(*c.count, 1);

  for (int i = 0; i < 10; ++i) bus.publish(StreamStateChanged{"no_signal"});  // a burst: one more
  bus.mark_device_info_dirty();
  co_await sleep_for(debounce * 3);
  EXPECT_EQ(*c.count, 2);

  bus.publish(StreamModeReady{"t", "mjpeg"});  // quiet period over: at once again
  bus.publish(Error{"not a trigger"});
  co_await sleep_for(debounce / 4);
  EXPECT_EQ(*c.count, 3);

  tasks.cancel();
  EXPECT_TRUE(co_await tasks.wait(5s));
}

TEST(DeviceInfoBroadcaster, DebouncesTriggersAndServesTheFirstAtOnce) {
  EventBus bus;
  Counting c;
  test::run_async(scenario(bus, c, 400ms), 2);
}

}  // namespace
}  // namespace tessery
