#include "auth/login_guard.hpp"

#include "support/async.hpp"
#include "utils/notify.hpp"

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
asio::awaitable<LoginGuard::Admission> enter(LoginGuard& guard, std::string address,
                                             LoginGuard::ClientGone gone = {}) {
  return guard.begin(std::move(address), std::move(gone));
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

enum class Outcome { waiting, admitted, busy, gone };

asio::awaitable<void> until_notified(std::shared_ptr<utils::Notify> notify) {
  co_await notify->wait();
}

LoginGuard::ClientGone gone_when(std::shared_ptr<utils::Notify> notify) {
  return [notify] { return until_notified(notify); };
}

struct Waiter {
  std::shared_ptr<utils::Notify> gone;
  std::shared_ptr<std::atomic<Outcome>> outcome = std::make_shared<std::atomic<Outcome>>();
};

asio::awaitable<void> wait_in(std::shared_ptr<LoginGuard> guard, std::string address,
                              Waiter waiter) {
  auto gone = gone_when(waiter.gone);
  auto admitting = enter(*guard, std::move(address), std::move(gone));
  auto attempt = co_await std::move(admitting);
  if (attempt)
    waiter.outcome->store(Outcome::admitted);
  else
    waiter.outcome->store(attempt.error() == LoginGuard::Refusal::busy ? Outcome::busy
                                                                       : Outcome::gone);
}

asio::awaitable<Outcome> settled(const Waiter& waiter) {
  for (int i = 0; i < 2000 && waiter.outcome->load() == Outcome::waiting; ++i)
    co_await test::sleep_for(1ms);
  co_return waiter.outcome->load();
}

// Records one failed attempt from `address`: its next attempts take turns.
asio::awaitable<void> fail_once(LoginGuard& guard, std::string address) {
  auto attempt = co_await enter(guard, std::move(address));
  EXPECT_TRUE(attempt.has_value());
  if (attempt) attempt->failed();
}

// Once an address has failed, its attempts take turns; another address's attempt does not wait
// for them.
asio::awaitable<void> take_turns() {
  auto executor = co_await asio::this_coro::executor;
  auto guard = std::make_shared<LoginGuard>();
  co_await fail_once(*guard, "198.51.100.7");
  auto admitted = co_await enter(*guard, "198.51.100.7");
  EXPECT_TRUE(admitted.has_value());
  std::optional<LoginGuard::Attempt> first;
  if (admitted) first.emplace(std::move(*admitted));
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

TEST(LoginGuard, AttemptsFromAnAddressThatFailedTakeTurns) { run_async(take_turns()); }

// An address with no failure behind it is checked at once, however many of its attempts come
// together (a bound aside): the right password is never refused for others being checked. A
// failure among them sends the attempts after it through the turns; a success frees them again.
asio::awaitable<void> checked_at_once() {
  auto executor = co_await asio::this_coro::executor;
  auto guard = std::make_shared<LoginGuard>(
      LoginGuardPolicy{.max_waiting_per_address = 1, .max_checking_per_address = 40});
  std::vector<LoginGuard::Attempt> together;
  for (int i = 0; i < 40; ++i) {
    auto attempt = co_await enter(*guard, "192.0.2.30");
    if (!attempt) {
      ADD_FAILURE() << "attempt " << i << " refused";
      co_return;
    }
    together.push_back(std::move(*attempt));
  }
  auto over = co_await enter(*guard, "192.0.2.30");
  EXPECT_FALSE(over.has_value()) << "the 41st checked at once";
  if (!over) {
    EXPECT_EQ(over.error(), LoginGuard::Refusal::busy);
  }

  together.front().failed();
  auto turn = co_await enter(*guard, "192.0.2.30");  // the turn is free: no wait
  EXPECT_TRUE(turn.has_value());
  Waiter behind{std::make_shared<utils::Notify>(executor)};
  asio::co_spawn(executor, wait_in(guard, "192.0.2.30", behind), asio::detached);
  for (int i = 0; i < 20; ++i) co_await test::sleep_for(1ms);
  EXPECT_EQ(behind.outcome->load(), Outcome::waiting) << "it waits for the turn";
  auto refused = co_await enter(*guard, "192.0.2.30");
  EXPECT_FALSE(refused.has_value()) << "one waits behind the turn already";

  if (turn) turn->succeeded();
  turn = std::unexpected(LoginGuard::Refusal::gone);
  EXPECT_EQ(co_await settled(behind), Outcome::admitted);
  together.clear();
  auto again = co_await enter(*guard, "192.0.2.30");
  auto beside = co_await enter(*guard, "192.0.2.30");
  EXPECT_TRUE(again && beside) << "the success cleared the address";
}

TEST(LoginGuard, AnAddressWithNoFailureIsCheckedAtOnce) { run_async(checked_at_once()); }

// Attempts that must wait are bounded per address and in all, and the ones past the bound are
// refused at once; one whose client goes leaves at once and gives its place back, while the
// attempt ahead of it still holds the turn.
asio::awaitable<void> bounded_waiting() {
  auto executor = co_await asio::this_coro::executor;
  auto guard = std::make_shared<LoginGuard>(
      LoginGuardPolicy{.max_waiting_per_address = 2, .max_waiting = 3});
  auto spawn = [&](std::string address) {
    Waiter waiter{std::make_shared<utils::Notify>(executor)};
    asio::co_spawn(executor, wait_in(guard, std::move(address), waiter), asio::detached);
    return waiter;
  };
  co_await fail_once(*guard, "192.0.2.10");
  co_await fail_once(*guard, "192.0.2.11");
  auto held_a = co_await enter(*guard, "192.0.2.10");
  auto held_b = co_await enter(*guard, "192.0.2.11");
  EXPECT_TRUE(held_a && held_b);

  auto first = spawn("192.0.2.10");
  auto second = spawn("192.0.2.10");
  auto third = spawn("192.0.2.10");
  EXPECT_EQ(co_await settled(third), Outcome::busy) << "a third waiting attempt from one address";
  auto other = spawn("192.0.2.11");
  auto over = spawn("192.0.2.11");
  EXPECT_EQ(co_await settled(over), Outcome::busy) << "a fourth waiting attempt in all";
  EXPECT_EQ(other.outcome->load(), Outcome::waiting);

  first.gone->notify();
  EXPECT_EQ(co_await settled(first), Outcome::gone) << "its client went while it waited";
  auto again = spawn("192.0.2.10");
  for (int i = 0; i < 20; ++i) co_await test::sleep_for(1ms);
  EXPECT_EQ(again.outcome->load(), Outcome::waiting) << "the place given back is taken";
  EXPECT_EQ(second.outcome->load(), Outcome::waiting);

  held_a = std::unexpected(LoginGuard::Refusal::gone);  // ends the held attempt
  EXPECT_EQ(co_await settled(second), Outcome::admitted);
  EXPECT_EQ(co_await settled(again), Outcome::admitted);
  EXPECT_EQ(other.outcome->load(), Outcome::waiting) << "the other address still waits its turn";
  held_b = std::unexpected(LoginGuard::Refusal::gone);
  EXPECT_EQ(co_await settled(other), Outcome::admitted);
}

TEST(LoginGuard, BoundsWaitingAttemptsAndDropsThoseWhoseClientWent) {
  run_async(bounded_waiting());
}

}  // namespace
}  // namespace tessery::auth
