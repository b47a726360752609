#include "auth/login_guard.hpp"

#include "support/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace tessery::auth {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using Clock = std::chrono::steady_clock;

// Built outside the coroutine: GCC 12 frees temporaries made inside a co_await expression early.
asio::awaitable<std::optional<LoginGuard::Attempt>> enter(LoginGuard& guard, std::string address) {
  return guard.begin(std::move(address));
}

TEST(LoginGuard, DelayDoublesPastTheFreeFailuresUpToTheCap) {
  LoginGuardPolicy policy{.free_failures = 3, .first_delay = 100ms, .max_delay = 1000ms};
  struct Case {
    unsigned failures;
    std::chrono::milliseconds delay;
  };
  for (auto [failures, delay] :
       {Case{0, 0ms}, Case{2, 0ms}, Case{3, 100ms}, Case{4, 200ms}, Case{5, 400ms}, Case{6, 800ms},
        Case{7, 1000ms}, Case{40, 1000ms}, Case{4'000'000'000u, 1000ms}})
    EXPECT_EQ(LoginGuard::delay_after(policy, failures), delay) << failures << " failures";
}

// One address fails past its free attempts and waits; another address does not; a success
// clears the address. Times are lower bounds only.
asio::awaitable<void> fail_wait_and_succeed() {
  LoginGuard guard{{.free_failures = 2, .first_delay = 200ms, .max_delay = 10s}};
  auto failed_at = Clock::now();
  for (int i = 0; i < 2; ++i) {
    auto attempt = co_await enter(guard, "192.0.2.1");
    if (!attempt) {
      ADD_FAILURE() << "refused";
      co_return;
    }
    failed_at = Clock::now();
    attempt->failed();
  }
  EXPECT_GT(guard.pending_delay("192.0.2.1"), 0ms);
  EXPECT_EQ(guard.pending_delay("192.0.2.2"), 0ms);

  {
    auto attempt = co_await enter(guard, "192.0.2.1");
    if (!attempt) {
      ADD_FAILURE() << "refused";
      co_return;
    }
    EXPECT_GE(Clock::now() - failed_at, 200ms) << "the third attempt waited for its delay";
    attempt->failed();
  }
  EXPECT_GT(guard.pending_delay("192.0.2.1"), 200ms) << "the delay doubled";

  {
    auto attempt = co_await enter(guard, "192.0.2.1");
    if (!attempt) {
      ADD_FAILURE() << "refused";
      co_return;
    }
    attempt->succeeded();
  }
  EXPECT_EQ(guard.pending_delay("192.0.2.1"), 0ms);
  auto attempt = co_await enter(guard, "192.0.2.1");
  if (!attempt) {
    ADD_FAILURE() << "refused";
    co_return;
  }
  attempt->failed();
  EXPECT_EQ(guard.pending_delay("192.0.2.1"), 0ms) << "a success gave the free attempts back";
}

TEST(LoginGuard, FailuresDelayTheirAddressUntilASuccess) { run_async(fail_wait_and_succeed()); }

// Attempts from one address take turns; another address's attempt does not wait for them.
asio::awaitable<void> take_turns() {
  auto executor = co_await asio::this_coro::executor;
  auto guard = std::make_shared<LoginGuard>();
  auto first = co_await enter(*guard, "198.51.100.7");
  EXPECT_TRUE(first.has_value());
  auto second_admitted = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      executor,
      [](std::shared_ptr<LoginGuard> g,
         std::shared_ptr<std::atomic<bool>> admitted) -> asio::awaitable<void> {
        auto attempt = co_await enter(*g, "198.51.100.7");
        admitted->store(bool(attempt));
      }(guard, second_admitted),
      asio::detached);
  auto other = co_await enter(*guard, "198.51.100.8");
  EXPECT_TRUE(other.has_value());
  for (int i = 0; i < 20; ++i) co_await test::sleep_for(1ms);
  EXPECT_FALSE(second_admitted->load()) << "the second attempt waits for the first one's turn";
  first.reset();
  for (int i = 0; i < 2000 && !second_admitted->load(); ++i) co_await test::sleep_for(1ms);
  EXPECT_TRUE(second_admitted->load());
}

TEST(LoginGuard, AttemptsFromOneAddressTakeTurns) { run_async(take_turns()); }

asio::awaitable<void> bounded_table() {
  LoginGuard guard{{.free_failures = 0, .first_delay = 1h, .max_delay = 1h, .max_addresses = 4}};
  for (int i = 0; i < 10; ++i) {
    std::string address = "203.0.113." + std::to_string(i);
    auto attempt = co_await enter(guard, address);  // no failure yet: no wait
    if (!attempt) {
      ADD_FAILURE() << "refused";
      co_return;
    }
    attempt->failed();
  }
  EXPECT_EQ(guard.pending_delay("203.0.113.0"), 0ms) << "the quietest address was forgotten";
  EXPECT_GT(guard.pending_delay("203.0.113.9"), 30min);
}

TEST(LoginGuard, RemembersABoundedNumberOfAddresses) { run_async(bounded_table()); }

}  // namespace
}  // namespace tessery::auth
