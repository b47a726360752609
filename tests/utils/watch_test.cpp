/*
 * Checks a watch channel, which holds one current value and tells receivers that it changed, not
 * how often. Values are sent from the test's thread or from a second one, and the receiver waits
 * with changed() and reads with borrow().
 */
#include "utils/watch.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace tessery::utils {
namespace {

using test::run_async;

TEST(Watch, SendKeepsTheValueOnlyWhileSomebodyListens) {
  WatchSender<std::optional<int>> tx;
  EXPECT_FALSE(tx.send(1));
  // With no receiver the sent 1 is discarded and the initial value stays.
  EXPECT_EQ(tx.borrow(), std::nullopt);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.send_replace(3), 2);
}

TEST(Watch, ReceiverSeesOnlyTheNewestOfSeveralValues) {
  WatchSender<int> tx{0};
  auto rx = tx.subscribe();
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(run_async(rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
  // The wait in changed() marked the value as seen; borrow() needn't do so.
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ChangedEndsWhenTheSenderGoes) {
  std::optional<WatchSender<int>> tx{std::in_place, 0};
  auto rx = tx->subscribe();
  std::jthread t{[&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.reset();
  }};
  EXPECT_FALSE(run_async(rx.changed()));
}

TEST(Watch, ValuesFromAnotherThreadArriveInOrderAndTheLastIsSeen) {
  WatchSender<int> tx{0};
  auto rx = tx.subscribe();
  std::jthread t{[&] {
    for (int i = 1; i <= 20000; ++i) tx.send(i);
  }};
  run_async([&]() -> asio::awaitable<void> {
    int last = 0;
    // Values may be skipped, but if the last one were missed this loop would wait forever.
    while (last < 20000) {
      EXPECT_TRUE(co_await rx.changed());
      int now = rx.borrow();
      // Equal is allowed: a value sent between changed() and borrow() is read now and may be
      // reported again.
      EXPECT_GE(now, last);
      last = now;
    }
  }());
}

}  // namespace
}  // namespace tessery::utils
