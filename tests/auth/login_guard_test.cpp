#include "auth/login_guard.hpp"

#include "support/async.hpp"
#include "utils/notify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace tessery::auth {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using Clock = std::chrono::steady_clock;

// Built outside the coroutine: GCC 12 frees temporaries made inside a co_await expression early.
asio::awaitable<LoginGuard::Admission> enter(LoginGuard& guard, std::string address,
                                             LoginGuard::ClientGone gone = {}) {
  return guard.begin(std::move(address), Credential::user, std::move(gone));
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
  EXPECT_GT(guard.pending_delay("192.0.2.1", Credential::user), 0ms);
  EXPECT_EQ(guard.pending_delay("192.0.2.2", Credential::user), 0ms);

  {
    auto attempt = co_await enter(guard, "192.0.2.1");
    if (!attempt) {
      ADD_FAILURE() << "refused";
      co_return;
    }
    EXPECT_GE(Clock::now() - failed_at, 200ms) << "the third attempt waited for its delay";
    attempt->failed();
  }
  EXPECT_GT(guard.pending_delay("192.0.2.1", Credential::user), 200ms) << "the delay doubled";

  {
    auto attempt = co_await enter(guard, "192.0.2.1");
    if (!attempt) {
      ADD_FAILURE() << "refused";
      co_return;
    }
    attempt->succeeded();
  }
  EXPECT_EQ(guard.pending_delay("192.0.2.1", Credential::user), 0ms);
  auto attempt = co_await enter(guard, "192.0.2.1");
  if (!attempt) {
    ADD_FAILURE() << "refused";
    co_return;
  }
  attempt->failed();
  EXPECT_EQ(guard.pending_delay("192.0.2.1", Credential::user), 0ms)
      << "a success gave the free attempts back";
}

TEST(LoginGuard, FailuresDelayTheirAddressUntilASuccess) { run_async(fail_wait_and_succeed()); }

// A full table forgets no address with recent failures: sources it has no room for share one
// entry, so neither the old address nor the new ones get their free guesses back.
asio::awaitable<void> bounded_table() {
  LoginGuard guard{{.free_failures = 1, .first_delay = 1h, .max_delay = 1h, .max_addresses = 4}};
  for (int i = 0; i < 5; ++i) {
    std::string address = "203.0.113." + std::to_string(i);
    auto attempt = co_await enter(guard, address);  // no failure yet: no wait
    if (!attempt) {
      ADD_FAILURE() << "refused";
      co_return;
    }
    attempt->failed();
  }
  EXPECT_GT(guard.pending_delay("203.0.113.0", Credential::user), 30min)
      << "the oldest address was forgotten";
  EXPECT_GT(guard.pending_delay("203.0.113.4", Credential::user), 30min);
  EXPECT_GT(guard.pending_delay("203.0.113.200", Credential::user), 30min)
      << "a new source past the table's room guesses freely";
  EXPECT_LE(guard.census().entries, 5u);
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
  auto guard = std::make_shared<LoginGuard>(LoginGuardPolicy{.max_checks = 8});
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
  auto guard = std::make_shared<LoginGuard>(LoginGuardPolicy{.secret_burst = 0,
                                                             .max_waiting_per_address = 1,
                                                             .max_checking_per_address = 40,
                                                             .max_checks = 64});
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
      LoginGuardPolicy{.max_waiting_per_address = 2, .max_waiting = 3, .max_checks = 8});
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

TEST(LoginGuard, CountsIpv6BySlash64AndMappedAddressesAsIpv4) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (auto [address, key] : {
           Case{"192.0.2.7", "192.0.2.7"},
           Case{"::ffff:192.0.2.7", "192.0.2.7"},
           Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
           Case{"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
           Case{"2001:db8:1:3::1", "2001:db8:1:3::/64"},
           Case{"::1", "::/64"},
           Case{"fe80::1%lo", "fe80::/64"},
           Case{"", ""},
           Case{"not an address", "not an address"},
       })
    EXPECT_EQ(LoginGuard::address_key(address), key) << address;
}

// Failures count for the secret that was guessed and for the address as counted: the RTSP
// viewer's password clears none of the user's failures, and a /64 is one address.
asio::awaitable<void> counted_per_secret_and_source() {
  LoginGuard guard{{.free_failures = 1, .first_delay = 1h, .max_delay = 1h}};
  auto user = co_await guard.begin("2001:db8::1", Credential::user);
  if (user) user->failed();
  user = std::unexpected(LoginGuard::Refusal::gone);
  EXPECT_GT(guard.pending_delay("2001:db8::2", Credential::user), 30min) << "the same /64";
  EXPECT_EQ(guard.pending_delay("2001:db8:0:1::1", Credential::user), 0ms) << "another /64";
  EXPECT_EQ(guard.pending_delay("2001:db8::1", Credential::rtsp), 0ms) << "another secret";

  auto rtsp = co_await guard.begin("2001:db8::3", Credential::rtsp);
  EXPECT_TRUE(rtsp.has_value()) << "the user's failure does not slow the RTSP password down";
  if (rtsp) rtsp->succeeded();
  rtsp = std::unexpected(LoginGuard::Refusal::gone);
  EXPECT_GT(guard.pending_delay("2001:db8::1", Credential::user), 30min)
      << "the RTSP password cleared the user's failure";

  auto mapped = co_await guard.begin("::ffff:192.0.2.9", Credential::user);
  if (mapped) mapped->failed();
  mapped = std::unexpected(LoginGuard::Refusal::gone);
  EXPECT_GT(guard.pending_delay("192.0.2.9", Credential::user), 30min);
  EXPECT_EQ(guard.pending_delay("192.0.2.10", Credential::user), 0ms);
}

TEST(LoginGuard, CountsPerSecretAndPerSource) { run_async(counted_per_secret_and_source()); }

// Spawns an attempt that waits for its admission; its outcome is kept in the waiter, and an
// admitted attempt is held until `release` is notified.
struct Held {
  std::shared_ptr<std::atomic<Outcome>> outcome = std::make_shared<std::atomic<Outcome>>();
  std::shared_ptr<utils::Notify> release;
  std::shared_ptr<utils::Notify> gone;
};

asio::awaitable<void> hold_in(std::shared_ptr<LoginGuard> guard, std::string address, Held held,
                              bool fails) {
  auto gone = gone_when(held.gone);
  auto admitting = enter(*guard, std::move(address), std::move(gone));
  auto attempt = co_await std::move(admitting);
  if (!attempt) {
    held.outcome->store(attempt.error() == LoginGuard::Refusal::busy ? Outcome::busy
                                                                     : Outcome::gone);
    co_return;
  }
  held.outcome->store(Outcome::admitted);
  co_await held.release->wait();
  if (fails) attempt->failed();
}

struct Spawner {
  asio::any_io_executor executor;
  std::shared_ptr<LoginGuard> guard;
  Held operator()(std::string address, bool fails = true) const {
    Held held{.release = std::make_shared<utils::Notify>(executor),
              .gone = std::make_shared<utils::Notify>(executor)};
    asio::co_spawn(executor, hold_in(guard, std::move(address), held, fails), asio::detached);
    return held;
  }
};

asio::awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await test::sleep_for(1ms);
}

// The checks are bounded over all addresses; the free places go round the waiting addresses in
// turn, so one attempt from a quiet address waits for about one check per busy address, not for
// a whole burst.
asio::awaitable<void> places_go_round() {
  auto executor = co_await asio::this_coro::executor;
  auto guard = std::make_shared<LoginGuard>(LoginGuardPolicy{.max_checks = 1});
  Spawner spawn{executor, guard};
  auto first = spawn("192.0.2.50");
  co_await settle();
  EXPECT_EQ(first.outcome->load(), Outcome::admitted);
  std::vector<Held> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(spawn("192.0.2.51"));
  auto quiet = spawn("192.0.2.52", false);
  co_await settle();
  EXPECT_EQ(quiet.outcome->load(), Outcome::waiting) << "the only place is taken";
  EXPECT_EQ(burst[0].outcome->load(), Outcome::waiting);

  first.release->notify();
  co_await settle();
  EXPECT_EQ(burst[0].outcome->load(), Outcome::admitted) << "first come";
  EXPECT_EQ(quiet.outcome->load(), Outcome::waiting);
  burst[0].release->notify();
  co_await settle();
  EXPECT_EQ(quiet.outcome->load(), Outcome::admitted) << "the quiet address's turn came next";
  EXPECT_EQ(burst[1].outcome->load(), Outcome::waiting);

  // The burst's address failed meanwhile: its attempts still waiting for a place take turns
  // now, and only as many as may wait for a turn stay.
  quiet.release->notify();
  co_await settle();
  EXPECT_EQ(burst[1].outcome->load(), Outcome::admitted);
  int busy = 0;
  for (auto& held : burst) busy += held.outcome->load() == Outcome::busy;
  EXPECT_EQ(busy, 0) << "four may wait for the turn";
  for (auto& held : burst) held.release->notify();
  for (auto& held : burst) {
    for (int i = 0; i < 2000 && held.outcome->load() == Outcome::waiting; ++i)
      co_await test::sleep_for(1ms);
    EXPECT_EQ(held.outcome->load(), Outcome::admitted);
    held.release->notify();
  }
}

TEST(LoginGuard, ChecksAreBoundedAndGoRoundTheAddresses) { run_async(places_go_round()); }

// Attempts admitted at once that still wait for a place go through the turns once their
// address has failed; those that may not wait for a turn are refused.
asio::awaitable<void> failed_burst_takes_turns() {
  auto executor = co_await asio::this_coro::executor;
  auto guard =
      std::make_shared<LoginGuard>(LoginGuardPolicy{.max_waiting_per_address = 1, .max_checks = 1});
  Spawner spawn{executor, guard};
  auto first = spawn("192.0.2.60");
  co_await settle();
  std::vector<Held> burst;
  for (int i = 0; i < 4; ++i) burst.push_back(spawn("192.0.2.60"));
  co_await settle();
  first.release->notify();  // fails
  co_await settle();
  std::vector<Outcome> outcomes;
  for (auto& held : burst) outcomes.push_back(held.outcome->load());
  EXPECT_EQ(std::ranges::count(outcomes, Outcome::admitted), 1);
  EXPECT_EQ(std::ranges::count(outcomes, Outcome::waiting), 1) << "one waits for the turn";
  EXPECT_EQ(std::ranges::count(outcomes, Outcome::busy), 2);
  for (auto& held : burst) held.release->notify();
}

TEST(LoginGuard, AFailedBurstTakesTurns) { run_async(failed_burst_takes_turns()); }

// Waiting for a place is bounded; when the queue is full an address with fewer waiting takes
// the last place of the one with the most, and a client that goes gives its place back.
asio::awaitable<void> queue_shared_fairly() {
  auto executor = co_await asio::this_coro::executor;
  auto guard =
      std::make_shared<LoginGuard>(LoginGuardPolicy{.max_checks = 1, .max_queued_checks = 3});
  Spawner spawn{executor, guard};
  auto first = spawn("192.0.2.70", false);
  co_await settle();
  auto a1 = spawn("192.0.2.71", false);
  auto a2 = spawn("192.0.2.71", false);
  auto a3 = spawn("192.0.2.71", false);
  co_await settle();
  auto b = spawn("192.0.2.72", false);
  co_await settle();
  EXPECT_EQ(a3.outcome->load(), Outcome::busy) << "the busiest address gave a place up";
  EXPECT_EQ(b.outcome->load(), Outcome::waiting);
  auto c = spawn("192.0.2.73", false);
  co_await settle();
  EXPECT_EQ(a2.outcome->load(), Outcome::busy);
  auto d = spawn("192.0.2.74", false);
  co_await settle();
  EXPECT_EQ(d.outcome->load(), Outcome::busy) << "one each: nobody gives a place up";

  b.gone->notify();
  co_await settle();
  EXPECT_EQ(b.outcome->load(), Outcome::gone);
  auto e = spawn("192.0.2.75", false);
  co_await settle();
  EXPECT_EQ(e.outcome->load(), Outcome::waiting) << "the place b gave back";

  first.release->notify();
  co_await settle();
  EXPECT_EQ(a1.outcome->load(), Outcome::admitted);
  a1.release->notify();
  co_await settle();
  EXPECT_EQ(c.outcome->load(), Outcome::admitted);
  c.release->notify();
  co_await settle();
  EXPECT_EQ(e.outcome->load(), Outcome::admitted);
  e.release->notify();
}

TEST(LoginGuard, SharesTheQueueForChecksFairly) { run_async(queue_shared_fairly()); }

// IPv6 /64s grow into their /56, and /56s into their /48, as more of them fail; a source that
// succeeded before keeps counting as its own /64.
asio::awaitable<void> fail_from(LoginGuard& guard, std::string address) {
  auto admitting = enter(guard, std::move(address));
  auto attempt = co_await std::move(admitting);
  if (!attempt) ADD_FAILURE() << "refused";
  if (attempt) attempt->failed();
}

asio::awaitable<void> prefixes_grow() {
  LoginGuard guard{{.free_failures = 3,
                    .first_delay = 1h,
                    .max_delay = 1h,
                    .failing_64s_per_56 = 2,
                    .failing_64s_per_48 = 3}};
  {
    auto owner = co_await enter(guard, "2001:db8:0:300::1");
    if (owner) owner->succeeded();
  }
  co_await fail_from(guard, "2001:db8:0:100::1");
  EXPECT_EQ(guard.pending_delay("2001:db8:0:1ff::1", Credential::user), 0ms) << "one /64 of it";
  co_await fail_from(guard, "2001:db8:0:101::1");
  // The /56 counts as one source, starting with the failures of its two /64s.
  co_await fail_from(guard, "2001:db8:0:1ff::1");
  EXPECT_GT(guard.pending_delay("2001:db8:0:1aa::5", Credential::user), 30min);
  EXPECT_EQ(guard.pending_delay("2001:db8:0:200::1", Credential::user), 0ms) << "another /56";
  EXPECT_EQ(guard.pending_delay("2001:db8:0:1aa::5", Credential::rtsp), 0ms) << "another secret";

  co_await fail_from(guard, "2001:db8:0:200::1");  // the third failing /64 of the /48
  struct Case {
    const char* address;
    bool slowed;
  };
  for (auto [address, slowed] : {Case{"2001:db8:0:ff00::1", true}, Case{"2001:db8:0:201::9", true},
                                 Case{"2001:db8:0:300::1", false}, Case{"2001:db8:1::1", false}})
    EXPECT_EQ(guard.pending_delay(address, Credential::user) > 30min, slowed) << address;
}

TEST(LoginGuard, Ipv6SourcesGrowIntoWiderPrefixes) { run_async(prefixes_grow()); }

// The checks of one secret are bounded over all sources: a crowd of addresses, each with no
// failure, is refused unchecked once the burst is used up, while a source that succeeded
// before and a client vouched for still get in, and another secret is untouched.
asio::awaitable<void> bounded_per_secret() {
  LoginGuard guard{{.secret_burst = 3, .secret_interval = 1h, .max_secret_wait = 0ms}};
  {
    auto owner = co_await enter(guard, "198.51.100.1");
    if (owner) owner->succeeded();  // gives its share back
  }
  for (int i = 0; i < 3; ++i) {
    auto attempt = co_await enter(guard, "203.0.113." + std::to_string(i));
    if (!attempt) {
      ADD_FAILURE() << "refused within the burst";
      co_return;
    }
    attempt->failed();
  }
  auto crowd = co_await enter(guard, "203.0.113.50");
  EXPECT_FALSE(crowd.has_value()) << "a fourth guess was checked";
  if (!crowd) {
    EXPECT_EQ(crowd.error(), LoginGuard::Refusal::busy);
  }
  crowd = std::unexpected(LoginGuard::Refusal::gone);

  auto known = co_await enter(guard, "198.51.100.1");
  EXPECT_TRUE(known.has_value()) << "the address that succeeded before";
  known = std::unexpected(LoginGuard::Refusal::gone);
  auto proven = co_await guard.begin("192.0.2.99", Credential::user, {}, "proof");
  EXPECT_TRUE(proven.has_value()) << "a client vouched for";
  proven = std::unexpected(LoginGuard::Refusal::gone);
  auto rtsp = co_await guard.begin("203.0.113.51", Credential::rtsp);
  EXPECT_TRUE(rtsp.has_value()) << "another secret";
  rtsp = std::unexpected(LoginGuard::Refusal::gone);

  // An attempt that reported nothing (the server failed) used up no guess.
  LoginGuard spare{{.secret_burst = 1, .secret_interval = 1h, .max_secret_wait = 0ms}};
  { auto unreported = co_await enter(spare, "203.0.113.60"); }
  auto next = co_await enter(spare, "203.0.113.61");
  EXPECT_TRUE(next.has_value());
}

TEST(LoginGuard, BoundsTheChecksOfOneSecretOverAllSources) { run_async(bounded_per_secret()); }

// Attempts of a crowd, all at once on the threads of the context: `per_source` from each of
// `sources` sources (IPv4 addresses, or fresh /48s). Each admitted one is checked for a while,
// then fails, or succeeds with `right`. Gives how many were admitted.
asio::awaitable<std::size_t> crowd_at_once(std::shared_ptr<LoginGuard> guard, int sources,
                                           int per_source, bool ipv6, int first = 0,
                                           bool right = false) {
  auto executor = co_await asio::this_coro::executor;
  auto all = static_cast<std::size_t>(sources * per_source);
  struct Tally {
    std::atomic<std::size_t> admitted{0};
    std::atomic<std::size_t> answered{0};
  };
  auto tally = std::make_shared<Tally>();
  auto one = [](std::shared_ptr<LoginGuard> g, std::string address, std::shared_ptr<Tally> t,
                bool right) -> asio::awaitable<void> {
    auto admitting = enter(*g, std::move(address));
    auto attempt = co_await std::move(admitting);
    if (attempt) {
      ++t->admitted;
      co_await test::sleep_for(20ms);
      right ? attempt->succeeded() : attempt->failed();
    }
    ++t->answered;
  };
  for (int s = first; s < first + sources; ++s)
    for (int i = 0; i < per_source; ++i) {
      auto address = ipv6 ? fmt::format("2001:db8:{:x}::{}", s, i + 1)
                          : fmt::format("10.{}.{}.1", s / 256, s % 256);
      asio::co_spawn(executor, one(guard, std::move(address), tally, right), asio::detached);
    }
  while (tally->answered.load() < all) co_await test::sleep_for(1ms);
  co_await settle();
  co_return tally->admitted.load();
}

// The bound of a secret holds for attempts side by side, whether many come from one source at
// once on several threads, or from many sources (IPv4 addresses, or IPv6 /48s) at once; those
// of one source past it wait for its checks, so right passwords sent together all get in.
asio::awaitable<void> bounded_side_by_side() {
  struct Case {
    const char* what;
    int sources;
    int per_source;
    bool ipv6;
  };
  for (auto [what, sources, per_source, ipv6] :
       {Case{"one source", 1, 40, false}, Case{"IPv4 sources", 10, 8, false},
        Case{"IPv6 /48s", 10, 8, true}}) {
    auto guard = std::make_shared<LoginGuard>(LoginGuardPolicy{
        .secret_burst = 5, .secret_interval = 1h, .max_secret_wait = 0ms, .max_checks = 512});
    auto admitted = co_await crowd_at_once(guard, sources, per_source, ipv6);
    EXPECT_EQ(admitted, 5u) << what;
    auto more = co_await crowd_at_once(guard, sources, per_source, ipv6, sources);
    EXPECT_EQ(more, 0u) << what << ": a second crowd";
  }
  // Right passwords sent side by side give their shares back: all of them are checked.
  auto guard = std::make_shared<LoginGuard>(LoginGuardPolicy{
      .secret_burst = 5, .secret_interval = 1h, .max_secret_wait = 0ms, .max_checks = 512});
  auto admitted = co_await crowd_at_once(guard, 1, 40, false, 0, true);
  EXPECT_EQ(admitted, 40u) << "right passwords sent together were refused";
}

TEST(LoginGuard, TheSecretsBoundHoldsForAttemptsSideBySide) {
  run_async(bounded_side_by_side(), 4);
}

// Refused attempts take no turn: however big the crowd, its schedule runs no further ahead than
// the longest wait, so soon after it a right login from a new source is checked.
asio::awaitable<void> no_lock_out_after_a_crowd() {
  auto guard = std::make_shared<LoginGuard>(LoginGuardPolicy{.secret_burst = 2,
                                                             .secret_interval = 100ms,
                                                             .max_secret_wait = 300ms,
                                                             .max_waiting = 400,
                                                             .max_checks = 512});
  co_await crowd_at_once(guard, 1, 60, false);
  co_await crowd_at_once(guard, 30, 4, false, 1);
  co_await test::sleep_for(300ms + 2 * 100ms);
  auto right = co_await enter(*guard, "192.0.2.200");
  EXPECT_TRUE(right.has_value()) << "locked out after the crowd";
}

TEST(LoginGuard, ACrowdLeavesNoLockOutBehind) { run_async(no_lock_out_after_a_crowd(), 4); }

// Past the burst an attempt waits for its secret's next check, not refused while that is near.
asio::awaitable<void> waits_for_the_secret() {
  LoginGuard guard{{.secret_burst = 1, .secret_interval = 200ms, .max_secret_wait = 10s}};
  {
    auto first = co_await enter(guard, "203.0.113.70");
    if (first) first->failed();
  }
  auto started = Clock::now();
  auto second = co_await enter(guard, "203.0.113.71");
  EXPECT_TRUE(second.has_value());
  EXPECT_GE(Clock::now() - started, 150ms) << "the second guess waited for the interval";
}

TEST(LoginGuard, AnAttemptPastTheBurstWaitsForTheSecretsNextCheck) {
  run_async(waits_for_the_secret());
}

// Places among the checks go first to vouched attempts, then to sources without failures, then
// to the rest; a newcomer of a better class takes a full queue's place from a worse one.
asio::awaitable<void> places_by_class() {
  auto executor = co_await asio::this_coro::executor;
  auto guard =
      std::make_shared<LoginGuard>(LoginGuardPolicy{.max_checks = 1, .max_queued_checks = 2});
  {
    auto failing = co_await enter(*guard, "192.0.2.80");
    if (failing) failing->failed();  // one failure: free, but counted
  }
  Spawner spawn{executor, guard};
  auto first = spawn("192.0.2.81", false);
  co_await settle();
  auto failed = spawn("192.0.2.80", false);
  auto clean = spawn("192.0.2.82", false);
  co_await settle();
  EXPECT_EQ(failed.outcome->load(), Outcome::waiting);
  EXPECT_EQ(clean.outcome->load(), Outcome::waiting);
  // A vouched one comes to a full queue: the source with failures gives its place up.
  auto outcome = std::make_shared<std::atomic<Outcome>>();
  auto release = std::make_shared<utils::Notify>(executor);
  auto vouched = [](std::shared_ptr<LoginGuard> g, std::shared_ptr<std::atomic<Outcome>> out,
                    std::shared_ptr<utils::Notify> done) -> asio::awaitable<void> {
    auto attempt = co_await g->begin("192.0.2.83", Credential::user, {}, "proof");
    out->store(attempt ? Outcome::admitted : Outcome::busy);
    if (attempt) co_await done->wait();
  };
  asio::co_spawn(executor, vouched(guard, outcome, release), asio::detached);
  co_await settle();
  EXPECT_EQ(failed.outcome->load(), Outcome::busy) << "the worst class gave its place up";
  EXPECT_EQ(outcome->load(), Outcome::waiting);

  first.release->notify();
  co_await settle();
  EXPECT_EQ(outcome->load(), Outcome::admitted) << "the vouched one went first";
  EXPECT_EQ(clean.outcome->load(), Outcome::waiting);
  release->notify();
  co_await settle();
  EXPECT_EQ(clean.outcome->load(), Outcome::admitted);
  clean.release->notify();
}

TEST(LoginGuard, VouchedAttemptsGoFirstThenSourcesWithoutFailures) { run_async(places_by_class()); }

asio::awaitable<void> succeed_from(LoginGuard& guard, std::string address, Credential credential) {
  auto attempt = co_await guard.begin(std::move(address), credential);
  if (!attempt) ADD_FAILURE() << "refused";
  if (attempt) attempt->succeeded();
}

// Each secret remembers its own sources: many RTSP viewers logging in push out none of the
// user's, whose attempts go past the spent bound.
asio::awaitable<void> known_per_secret() {
  LoginGuard guard{
      {.secret_burst = 1, .secret_interval = 1h, .max_secret_wait = 0ms, .max_known_sources = 2}};
  co_await succeed_from(guard, "192.0.2.1", Credential::user);
  for (int i = 0; i < 20; ++i)
    co_await succeed_from(guard, fmt::format("198.51.100.{}", i), Credential::rtsp);
  co_await fail_from(guard, "203.0.113.1");  // spends the user's bound
  auto stranger = co_await enter(guard, "203.0.113.2");
  EXPECT_FALSE(stranger.has_value());
  stranger = std::unexpected(LoginGuard::Refusal::gone);
  auto owner = co_await enter(guard, "192.0.2.1");
  EXPECT_TRUE(owner.has_value()) << "the RTSP viewers pushed the owner's address out";
  EXPECT_LE(guard.census().known, 2u + 2u);
}

TEST(LoginGuard, EachSecretRemembersItsOwnSources) { run_async(known_per_secret()); }

asio::awaitable<LoginGuard::Admission> enter_with(LoginGuard& guard, std::string address,
                                                  std::string proof,
                                                  LoginGuard::ClientGone gone = {}) {
  return guard.begin(std::move(address), Credential::user, std::move(gone), std::move(proof));
}

// A proof's failures count against it, wherever it comes from and however many of its attempts
// come at once: after a few it vouches no more, until a success with it.
asio::awaitable<void> copied_proof() {
  LoginGuard guard{{.secret_burst = 1,
                    .secret_interval = 1h,
                    .max_secret_wait = 0ms,
                    .proof_failures = 3,
                    .max_checks = 64}};
  co_await succeed_from(guard, "192.0.2.1", Credential::user);  // the owner's address
  co_await fail_from(guard, "203.0.113.1");                     // spends the bound
  std::vector<LoginGuard::Attempt> together;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    auto attempt = co_await enter_with(guard, fmt::format("203.0.113.{}", 10 + i), "copied");
    if (attempt)
      together.push_back(std::move(*attempt));
    else
      ++refused;
  }
  EXPECT_EQ(together.size(), 3u) << "vouched for past its failures to come";
  EXPECT_EQ(refused, 3);
  {
    // An attempt that reports nothing (the server failed) used up none of its record.
    auto unreported = std::move(together.back());
    together.pop_back();
  }
  auto again = co_await enter_with(guard, "203.0.113.30", "copied");
  EXPECT_TRUE(again.has_value());
  if (again) together.push_back(std::move(*again));
  for (auto& attempt : together) attempt.failed();
  together.clear();
  auto spent = co_await enter_with(guard, "203.0.113.31", "copied");
  EXPECT_FALSE(spent.has_value()) << "a proof that failed three times vouched";
  spent = std::unexpected(LoginGuard::Refusal::gone);
  auto other = co_await enter_with(guard, "203.0.113.32", "another");
  EXPECT_TRUE(other.has_value()) << "another proof";
  other = std::unexpected(LoginGuard::Refusal::gone);

  // The right login with it, from the owner's address: it vouches again.
  auto right = co_await enter_with(guard, "192.0.2.1", "copied");
  if (right) right->succeeded();
  right = std::unexpected(LoginGuard::Refusal::gone);
  auto renewed = co_await enter_with(guard, "203.0.113.33", "copied");
  EXPECT_TRUE(renewed.has_value());
}

TEST(LoginGuard, AProofsFailuresCountAgainstIt) { run_async(copied_proof()); }

// A valid proof is judged by its own record: the owner's browser gets in at once from an
// address whose guessers wait out their delay and fill its turns.
asio::awaitable<void> proof_behind_guessers() {
  auto executor = co_await asio::this_coro::executor;
  auto guard = std::make_shared<LoginGuard>(LoginGuardPolicy{.free_failures = 1,
                                                             .first_delay = 1h,
                                                             .max_delay = 1h,
                                                             .max_waiting_per_address = 1,
                                                             .max_checks = 8});
  co_await succeed_from(*guard, "192.0.2.5", Credential::user);
  co_await fail_once(*guard, "192.0.2.5");
  Waiter guesser{std::make_shared<utils::Notify>(executor)};
  asio::co_spawn(executor, wait_in(guard, "192.0.2.5", guesser), asio::detached);
  co_await settle();
  auto another = co_await enter(*guard, "192.0.2.5");
  EXPECT_FALSE(another.has_value()) << "the address's turns are full";
  another = std::unexpected(LoginGuard::Refusal::gone);
  auto owner = co_await enter_with(*guard, "192.0.2.5", "owner's");
  EXPECT_TRUE(owner.has_value()) << "the proof was judged by its address's failures";
  EXPECT_EQ(guesser.outcome->load(), Outcome::waiting);
  guesser.gone->notify();
  EXPECT_EQ(co_await settled(guesser), Outcome::gone);
}

TEST(LoginGuard, AProofIsNotJudgedByItsAddresssFailures) { run_async(proof_behind_guessers()); }

// However many sources guess, the guard's tables stay within their bounds.
asio::awaitable<void> memory_bounded() {
  LoginGuard guard{{.free_failures = 1000,
                    .max_addresses = 16,
                    .secret_burst = 0,
                    .max_known_sources = 4,
                    .max_proofs = 8}};
  for (int i = 0; i < 300; ++i) {
    auto proven = co_await enter_with(guard, "192.0.2.1", fmt::format("proof {}", i));
    if (proven) proven->failed();
    proven = std::unexpected(LoginGuard::Refusal::gone);
    auto v4 = co_await enter(guard, fmt::format("10.{}.{}.1", i / 256, i % 256));
    if (v4) (i % 3 == 0 ? v4->succeeded() : v4->failed());
    v4 = std::unexpected(LoginGuard::Refusal::gone);
    auto v6 = co_await enter(guard, fmt::format("2001:db8:{:x}:{:x}::1", i, i % 7));
    if (v6) (i % 5 == 0 ? v6->succeeded() : v6->failed());
  }
  auto census = guard.census();
  EXPECT_LE(census.entries, 16u + 4u + 1u);
  EXPECT_LE(census.prefixes, 16u);
  EXPECT_LE(census.known, 4u * 3u);
  EXPECT_LE(census.proofs, 8u);
}

TEST(LoginGuard, ItsTablesStayBoundedWhateverTheNumberOfSources) { run_async(memory_bounded()); }

}  // namespace
}  // namespace tessery::auth
