#include "web/deadline_watch.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <thread>

namespace tessery::web {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Pair {
  tcp::socket ours;
  tcp::socket peer;
};

asio::awaitable<Pair> connected_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor{ex, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket peer{ex};
  co_await peer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto ours = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Pair{std::move(ours), std::move(peer)};
}

// A read nobody answers ends at its deadline, however often the deadline moved on before it.
TEST(DeadlineWatch, CancelsAStalledReadAtTheLatestDeadline) {
  test::run_async([]() -> asio::awaitable<void> {
    auto pair = co_await connected_pair();
    DeadlineWatch watch{co_await asio::this_coro::executor, pair.ours};
    watch.begin(30ms);
    watch.end();
    watch.begin(150ms);  // a later wait: the first timer must not end it
    auto started = Clock::now();
    char byte = 0;
    auto [ec, n] = co_await pair.ours.async_read_some(asio::buffer(&byte, 1), utils::use_tuple);
    auto waited = Clock::now() - started;
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_GE(waited, 140ms);
  }());
}

// Waits that end in time are never cancelled, also after the timer fired with nothing pending
// and when a shorter wait follows a longer one.
TEST(DeadlineWatch, LeavesWaitsThatEndInTimeAlone) {
  test::run_async([]() -> asio::awaitable<void> {
    auto pair = co_await connected_pair();
    DeadlineWatch watch{co_await asio::this_coro::executor, pair.ours};
    char byte = 'x';
    for (auto timeout : {40ms, 40ms, 500ms, 60ms}) {
      watch.begin(timeout);
      co_await asio::async_write(pair.peer, asio::buffer(&byte, 1), asio::use_awaitable);
      auto [ec, n] = co_await pair.ours.async_read_some(asio::buffer(&byte, 1), utils::use_tuple);
      EXPECT_FALSE(ec) << ec.message();
      watch.end();
      co_await test::sleep_for(timeout + 20ms);  // its timer fires while nothing waits
    }
    // The shorter deadline after the long one was honoured: a stalled read ends near it.
    watch.begin(500ms);
    watch.end();
    watch.begin(50ms);
    auto started = Clock::now();
    auto [ec, n] = co_await pair.ours.async_read_some(asio::buffer(&byte, 1), utils::use_tuple);
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_LT(Clock::now() - started, 400ms);
  }());
}

// The watch and its socket go while the timer's handler is due: the handler, run later, must
// touch neither (the sanitizers see it if it does).
TEST(DeadlineWatch, EndsSafelyWithItsTimerDue) {
  test::run_async([]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto pair = co_await connected_pair();
      DeadlineWatch watch{co_await asio::this_coro::executor, pair.ours};
      watch.begin(5ms);
      std::this_thread::sleep_for(10ms);  // expired, its handler not yet run
      if (i == 1) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_await test::sleep_for(20ms);
  }());
}

}  // namespace
}  // namespace tessery::web
