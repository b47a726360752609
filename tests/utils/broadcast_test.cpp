#include "utils/broadcast.hpp"

#include "support/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessery::utils {
namespace {

using test::run_async;
using Kind = RecvError::Kind;

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
  BroadcastSender<int> tx{8};
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(rx->try_recv(), 1);
    EXPECT_EQ(rx->try_recv(), 2);
    EXPECT_EQ(rx->try_recv().error().kind, Kind::empty);
  }
}

TEST(Broadcast, ValueWithoutReceiverIsDroppedAndNewReceiverStartsAtTheEnd) {
  BroadcastSender<int> tx{8};
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().error().kind, Kind::empty);
  tx.send(2);
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error().kind, Kind::empty);
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedThenReadsTheOldestKept) {
  BroadcastSender<int> tx{256};
  auto rx = tx.subscribe();
  for (int i = 0; i < 300; ++i) tx.send(i);
  EXPECT_EQ(rx.try_recv().error(), (RecvError{Kind::lagged, 44}));
  for (int i = 44; i < 300; ++i) ASSERT_EQ(rx.try_recv(), i);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::empty);
}

TEST(Broadcast, ClosedAfterLastSenderOnceDrained) {
  std::optional<BroadcastSender<int>> tx{std::in_place, 4};
  auto rx = tx->subscribe();
  auto copy = *tx;
  tx->send(7);
  tx.reset();
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::empty);  // a copy of the sender is still alive
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.try_recv().error().kind, Kind::closed);
}

TEST(Broadcast, AwaitingReceiverIsWokenBySendFromAnotherThread) {
  BroadcastSender<std::string> tx{4};
  auto rx = tx.subscribe();
  std::jthread sender{[&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send("hello");
  }};
  auto value = run_async(rx.recv());
  EXPECT_EQ(value, "hello");
}

// Also with the wait state kept: the cancelled receive leaves its waiter queued, and the wake-up
// it gets later must neither lose nor invent a value for the receives after it.
TEST(Broadcast, CancelledReceiveLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept wait state" : "wait state per receive");
    BroadcastSender<int> tx{4};
    run_async([&]() -> asio::awaitable<void> {
      auto rx = tx.subscribe();  // a kept wait state goes before the loop it waited on
      if (keep) rx.keep_wait_state();
      auto first = co_await (rx.recv() || test::sleep_for(std::chrono::milliseconds(10)));
      EXPECT_EQ(first.index(), 1u);
      tx.send(5);
      auto second = co_await rx.recv();
      EXPECT_EQ(second, 5);
      auto third = co_await (rx.recv() || test::sleep_for(std::chrono::milliseconds(10)));
      EXPECT_EQ(third.index(), 1u);  // a stale wake-up is not a value
      tx.send(6);
      auto fourth = co_await rx.recv();
      EXPECT_EQ(fourth, 6);
    }());
  }
}

asio::awaitable<void> receive_once(BroadcastReceiver<int>& rx, std::shared_ptr<std::atomic<int>> ended) {
  auto got = co_await rx.recv();
  (void)got;
  ++*ended;
}

asio::awaitable<void> receive_briefly(BroadcastReceiver<int>& rx) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (rx.recv() || test::sleep_for(std::chrono::milliseconds(1)));
  (void)first;
}

// An event socket waits on the topics it subscribed to, most of which never carry an event, and
// thousands of sockets a second come and go: each receive that ends, cancelled, lost to a race or
// destroyed with its io_context, takes its wait out of a channel nobody sends on.
TEST(Broadcast, AReceiveThatEndsLeavesNoWaitBehind) {
  constexpr int kWaits = 200;
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept wait state" : "wait state per receive");
    BroadcastSender<int> tx{4};
    std::vector<BroadcastReceiver<int>> receivers;
    for (int i = 0; i < kWaits; ++i) {
      receivers.push_back(tx.subscribe());
      if (keep) receivers.back().keep_wait_state();
    }
    run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ended = std::make_shared<std::atomic<int>>(0);
      std::vector<asio::cancellation_signal> stops(kWaits);
      for (int i = 0; i < kWaits; ++i)
        asio::co_spawn(ex, receive_once(receivers[i], ended),
                       asio::bind_cancellation_slot(stops[i].slot(), asio::detached));
      while (tx.waiting_count() < std::size_t{kWaits}) co_await test::sleep_for(std::chrono::milliseconds(1));
      for (auto& stop : stops) stop.emit(asio::cancellation_type::terminal);
      while (ended->load() < kWaits) co_await test::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(tx.waiting_count(), 0u);
      for (int round = 0; round < 5; ++round)
        for (auto& rx : receivers) co_await receive_briefly(rx);
      EXPECT_EQ(tx.waiting_count(), 0u);
    }());
    {
      asio::io_context io;
      auto ended = std::make_shared<std::atomic<int>>(0);
      for (auto& rx : receivers) asio::co_spawn(io, receive_once(rx, ended), asio::detached);
      io.poll();
      EXPECT_EQ(tx.waiting_count(), std::size_t{kWaits});
    }
    EXPECT_EQ(tx.waiting_count(), 0u) << "the frames destroyed with their io_context";
    EXPECT_EQ(tx.send(1), std::size_t{kWaits});
    for (auto& rx : receivers) EXPECT_EQ(rx.try_recv(), 1);
  }
}

// Many threads publish while receiver tasks on a four-thread pool read: each receiver accounts
// for every value, as read or as missed, and reads each producer's values in order. Half of the
// receivers keep their wait state from one receive to the next.
TEST(Broadcast, ConcurrentProducersAndReceivers) {
  constexpr int kProducers = 4, kPerProducer = 5000, kReceivers = 4;
  BroadcastSender<std::pair<int, int>> tx{64};
  asio::io_context io;
  std::atomic<int> finished{0};
  std::vector<BroadcastReceiver<std::pair<int, int>>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.push_back(tx.subscribe());
    if (i % 2 == 1) receivers.back().keep_wait_state();
  }
  std::vector<std::uint64_t> accounted(kReceivers);
  for (int r = 0; r < kReceivers; ++r) {
    asio::co_spawn(asio::make_strand(io),
                   [&, r]() -> asio::awaitable<void> {
                     std::vector<int> last(kProducers, -1);
                     while (true) {
                       auto v = co_await receivers[r].recv();
                       if (!v && v.error().kind == Kind::closed) break;
                       if (!v) {
                         accounted[r] += v.error().missed;
                         continue;
                       }
                       EXPECT_GT(v->second, last[v->first]);
                       last[v->first] = v->second;
                       ++accounted[r];
                     }
                     ++finished;
                   },
                   asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([tx, p] {
        for (int i = 0; i < kPerProducer; ++i) tx.send({p, i});
      });
  }
  { auto gone = std::move(tx); }
  for (auto& t : pool) t.join();
  EXPECT_EQ(finished, kReceivers);
  for (auto n : accounted) EXPECT_EQ(n, std::uint64_t{kProducers * kPerProducer});
}

}  // namespace
}  // namespace tessery::utils
