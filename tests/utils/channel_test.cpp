/*
 * Checks the bounded channel: what senders are told when it is full, timed out or closed, what the
 * receiver still gets afterwards, and that nothing is lost or reordered across threads. Waiting
 * sends and receives run through run_async, while helper threads make room, close the receiver or
 * drop the sender.
 */
#include "utils/channel.hpp"

#include "support/async.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace tessery::utils {
namespace {

using namespace std::chrono_literals;
using test::run_async;

TEST(Channel, TrySendRefusesWhenFullAndLeavesTheValue) {
  auto [tx, rx] = make_channel<std::string>(2);
  EXPECT_EQ(tx.try_send("a"), SendStatus::sent);
  EXPECT_EQ(tx.try_send("b"), SendStatus::sent);
  std::string c = "c";
  // std::move is only a cast, and a refused send leaves the string where it was, so the same c can
  // be sent again once there is room.
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::full);
  EXPECT_EQ(c, "c");
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::sent);
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv(), "c");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, SendWaitsForRoomUntilItsTimeOut) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::sent);
  EXPECT_EQ(run_async(tx.send(2, 20ms)), SendStatus::timed_out);
  // The timed-out 2 must not have been queued; the final receive of 3 below confirms it.
  EXPECT_EQ(rx.size(), 1u);

  std::jthread reader{[&rx] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rx.try_recv(), 1);
  }};
  // The 10 seconds are only an upper limit, as the reader makes room after about 20 ms.
  EXPECT_EQ(run_async(tx.send(3, 10s)), SendStatus::sent);
  reader.join();
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Channel, ClosingEndsSendsAndKeepsQueuedValues) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::sent);
  std::jthread closer{[&rx] {
    std::this_thread::sleep_for(20ms);
    rx.close();
  }};
  EXPECT_EQ(run_async(tx.send(2)), SendStatus::closed);  // a blocked sender is released
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Channel, ReceiveEndsWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>(4);
  tx.try_send(9);
  // The thread takes the only sender with it. The 9 is received first, and the second receive ends
  // with nullopt once that sender is destroyed.
  std::jthread dropper{[tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  }};
  EXPECT_EQ(run_async(rx.recv()), 9);
  EXPECT_EQ(run_async(rx.recv()), std::nullopt);
}

TEST(Channel, ProducersOnManyThreadsDeliverEverythingOnceAndInOrder) {
  constexpr int kProducers = 4, kPerProducer = 5000;
  asio::io_context io;
  // Room for 8 against 20000 values makes the producers wait for space again and again.
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);
  for (int p = 0; p < kProducers; ++p)
    asio::co_spawn(asio::make_strand(io),
                   [](ChannelSender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
                     for (int i = 0; i < kPerProducer; ++i)
                       EXPECT_EQ(co_await tx.send({p, i}), SendStatus::sent);
                   }(tx, p),
                   asio::detached);
  { auto gone = std::move(tx); }
  // With the original sender gone, only the producers' copies keep the channel open, so the
  // receive loop ends when the last producer finishes.
  int received = 0;
  asio::co_spawn(asio::make_strand(io),
                 [&]() -> asio::awaitable<void> {
                   std::vector<int> next(kProducers, 0);
                   while (auto v = co_await rx.recv()) {
                     // Holds the next number due from each producer: after {2, 0} only {2, 1} is
                     // accepted from producer 2, so a lost, repeated or reordered value shows up.
                     EXPECT_EQ(v->second, next[v->first]++);
                     ++received;
                   }
                 },
                 asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
}

}  // namespace
}  // namespace tessery::utils
