/*
 * Checks the life of a session from creation to its end by expiry, logout, password change or a
 * newer login. Expiry tests hand the store a clock moved by hand; the waiter tests run in real
 * time, since they watch coroutines that sleep until a session ends. SessionStore holds the live
 * sessions and RevokedSessions remembers why some of them ended, and LoginSessions works on both,
 * so several tests compare the two after the same step. Copies of a store share one table, which
 * lets the coroutines here take it by value.
 */
#include "auth/session_store.hpp"

#include "support/async.hpp"
#include "support/regex.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace tessery::auth {
namespace {

using namespace std::chrono_literals;
using test::run_async;

// A clock the test moves by hand.
struct FakeClock {
  // Shared with the function that now() returns, so advance() reaches a store that already holds
  // that function.
  std::shared_ptr<std::atomic<Clock::rep>> ticks =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  SessionStore::Now now() const {
    return [t = ticks] { return Clock::time_point{Clock::duration{t->load()}}; };
  }
  // The tests step by 1ns, which converts implicitly only if Clock counts in nanoseconds or finer.
  void advance(Clock::duration d) { *ticks += d.count(); }
};

TEST(SessionStore, IdsAreVersion4Uuids) {
  SessionStore store{60};
  std::set<std::string> ids;
  // The fixed 4 is the version digit, and the [89ab] after it holds the variant bits.
  std::regex form{"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};
  for (int i = 0; i < 50; ++i) {
    auto session = run_async(store.create_auth_session("user"));
    ASSERT_TRUE(session);
    EXPECT_TRUE(std::regex_match(session->id, form)) << session->id;
    // Exact equality holds only if both times come from one reading of the clock.
    EXPECT_EQ(session->expires_at - session->created_at, 60s);
    EXPECT_FALSE(session->data);
    ids.insert(session->id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(SessionStore, ValidUpToTheExpiryInstantThenRemoved) {
  FakeClock clock;
  SessionStore store{10, clock.now()};
  auto session = run_async(store.create_auth_session("u1"));
  ASSERT_TRUE(session);
  clock.advance(10s);
  EXPECT_EQ(run_async(store.get_valid_session(session->id)), session);  // exactly at expires_at
  clock.advance(1ns);
  // The successful lookup just before did not extend the session: one tick past the original
  // expiry it is refused.
  EXPECT_FALSE(run_async(store.get_valid_session(session->id)));
  EXPECT_TRUE(run_async(store.list_sessions())->empty());  // removed, not only refused
}

TEST(SessionStore, ZeroLifetimeIsValidOnlyAtCreation) {
  FakeClock clock;
  // With no lifetime, expires_at equals created_at, and the session passes only while the clock
  // stands still. A real clock would have moved on before the lookup.
  SessionStore store{0, clock.now()};
  auto session = run_async(store.create_auth_session("u1"));
  EXPECT_TRUE(run_async(store.get_valid_session(session->id)));
  clock.advance(1ns);
  EXPECT_FALSE(run_async(store.get_valid_session(session->id)));
}

TEST(SessionStore, ExpiredSessionsAreSweptWhenSessionsAreCreated) {
  FakeClock clock;
  SessionStore store{10, clock.now()};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_async(store.create_auth_session("old")));
  clock.advance(5s);
  auto young = run_async(store.create_auth_session("young"));
  // The clock now stands at 11s. The first five ended at 10s, while the young one, created at 5s,
  // lasts until 15s.
  clock.advance(6s);  // the first five are expired, the young one is not
  auto last = run_async(store.create_auth_session("last"));
  auto ids = *run_async(store.list_sessions());
  std::set<std::string> left(ids.begin(), ids.end());
  EXPECT_EQ(left, (std::set<std::string>{young->id, last->id}));
}

TEST(SessionStore, DeleteOperations) {
  SessionStore store{60};
  EXPECT_EQ(*run_async(store.delete_all_sessions()), 0u);
  // Deleting an id the store does not know is a success, so a repeated logout is no error.
  EXPECT_TRUE(run_async(store.delete_session("never-issued")));
  auto a = run_async(store.create_auth_session("u"));
  auto b = run_async(store.create_auth_session("u"));
  EXPECT_TRUE(run_async(store.delete_session(a->id)));
  EXPECT_FALSE(run_async(store.get_valid_session(a->id)));
  EXPECT_TRUE(run_async(store.get_valid_session(b->id)));
  // Only b is counted, as a was deleted above.
  EXPECT_EQ(*run_async(store.delete_all_sessions()), 1u);
  SessionStore copy = store;  // copies share one table
  auto c = run_async(copy.create_auth_session("u"));
  EXPECT_TRUE(run_async(store.get_valid_session(c->id)));
}

TEST(SessionStore, PasswordStampsTellHashesApart) {
  auto a = password_stamp("$argon2id$v=19$m=19456,t=2,p=1$c2FsdDE$aGFzaDE");
  EXPECT_EQ(a, password_stamp("$argon2id$v=19$m=19456,t=2,p=1$c2FsdDE$aGFzaDE"));
  // This string differs from the first in one character of the salt field, so the same password
  // hashed again with a new salt gets another stamp.
  EXPECT_NE(a, password_stamp("$argon2id$v=19$m=19456,t=2,p=1$c2FsdDI$aGFzaDE"));
  EXPECT_NE(password_stamp(""), 0u);  // 0 is reserved for "unknown"
}

TEST(SessionStore, StaleSessionsAreTheUsersUnderAnotherStamp) {
  SessionStore store{60};
  struct Case {
    std::string user;
    std::uint64_t stamp;
    bool kept_as_changer;
    bool ends;
  };
  // The check below runs for user "u" with 2 as the current stamp.
  const std::vector<Case> cases = {
      {"u", 1, false, true},   // opened under the old password
      {"u", 0, false, true},   // stamp unknown: ends rather than outlives a change
      {"u", 2, false, false},  // opened under the current password
      {"u", 1, true, false},   // the session that made the change
      {"v", 1, false, false},  // another user's
  };
  std::vector<Session> sessions;
  std::optional<std::string> changer;
  for (const auto& c : cases) {
    sessions.push_back(*run_async(store.create_auth_session(c.user, c.stamp)));
    if (c.kept_as_changer) changer = sessions.back().id;
  }
  auto revoked = std::make_shared<RevokedSessions>();
  // The two are the first rows of the table. The changer has the old stamp as well and is spared
  // only because its id is passed.
  EXPECT_EQ(run_async(store.end_stale_sessions("u", 2, changer, revoked)), 2u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run_async(store.get_valid_session(sessions[i].id)).has_value(), !cases[i].ends) << i;
    // Each ended one is known as ended by the password change, to tell its browser why.
    auto why = run_async(revoked->revocation_of(sessions[i].id));
    EXPECT_EQ(why, cases[i].ends ? std::optional{Revocation::password_changed} : std::nullopt) << i;
  }

  // Re-stamped with the new password, the changer outlives the next check.
  run_async(store.restamp_session(*changer, 2));
  EXPECT_EQ(run_async(store.get_valid_session(*changer))->password_stamp, 2u);
  // No changer is named this time, so only the new stamp keeps that session. The session of "v"
  // still has stamp 1 and is left alone because it belongs to another user.
  EXPECT_EQ(run_async(store.end_stale_sessions("u", 2)), 0u);
}

enum class End { logout, clear_all, stale, expiry, other_logout };

// Starts a task waiting for `target` to end, ends it (or not) as `how` says, and reports what
// the waiting task saw: "early", "ended", "pending" (still waiting after `limit`; then it is
// cancelled and must say so).
asio::awaitable<std::string> watch_end(SessionStore store, Session target, Session other, End how,
                                       std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // Empty while the task waits, then true if the session ended or false if the wait was cancelled.
  // It is shared because the detached task writes it from its own frame.
  auto seen = std::make_shared<std::optional<bool>>();
  asio::cancellation_signal stop;
  // The lambda captures nothing and takes what it needs as parameters. Those are copied into the
  // coroutine frame, while captures would be gone with the temporary lambda once this statement
  // ends.
  asio::co_spawn(ex,
                 [](SessionStore s, std::string id,
                    std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
                   *out = co_await s.wait_until_ended(id);
                 }(store, target.id, seen),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  // Gives the spawned task time to reach its wait, so that the session ends under a parked waiter
  // and not before it looks.
  co_await test::sleep_for(20ms);
  if (seen->has_value()) co_return "early";
  switch (how) {
    case End::logout: (void)co_await store.delete_session(target.id); break;
    case End::clear_all: (void)co_await store.delete_all_sessions(); break;
    // One above the target's own stamp makes it stale: a session opened with 7 is checked against
    // 8. The other session has the same user and stamp, so it ends too.
    case End::stale: (void)co_await store.end_stale_sessions(target.user_id, target.password_stamp + 1); break;
    case End::expiry: break;
    case End::other_logout: (void)co_await store.delete_session(other.id); break;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!seen->has_value() && std::chrono::steady_clock::now() < deadline)
    co_await test::sleep_for(5ms);
  // Nothing has been cancelled yet, so a false here would mean the wait gave up by itself.
  if (seen->has_value()) co_return **seen ? "ended" : "cancelled?";
  // The loop after this has no deadline: it holds this frame, and with it the signal the task is
  // bound to, until the task has reported. A wait that ignored cancellation would hang the test
  // here.
  stop.emit(asio::cancellation_type::terminal);
  while (!seen->has_value()) co_await test::sleep_for(1ms);
  co_return **seen ? "ended after cancel" : "pending";
}

TEST(SessionStore, WaitersWakeWhenTheirSessionEndsAndOnlyThen) {
  struct Case {
    End how;
    std::uint32_t lifetime;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {End::logout, 3600, "ended"},
      {End::clear_all, 3600, "ended"},
      {End::stale, 3600, "ended"},
      {End::expiry, 1, "ended"},  // nobody asks for it; the waiter notices the expiry itself
      {End::other_logout, 3600, "pending"},
  };
  for (const auto& c : cases) {
    SessionStore store{c.lifetime};
    auto target = *run_async(store.create_auth_session("u", 7));
    auto other = *run_async(store.create_auth_session("u", 7));
    // Expiry needs its full second of real time to pass, so it gets three. The "pending" row
    // always uses up its limit, which is why the others stay short.
    auto limit = c.how == End::expiry ? 3000ms : 300ms;
    EXPECT_EQ(run_async(watch_end(store, target, other, c.how, limit)), c.expected)
        << static_cast<int>(c.how);
  }
}

// Counts a wait when it returns, whether its session ended or it was cancelled; park_and_cancel()
// relies on this to know when its cancelled waits are done.
asio::awaitable<void> wait_and_count(SessionStore store, std::string id,
                                     std::shared_ptr<std::atomic<int>> done) {
  co_await store.wait_until_ended(std::move(id));
  ++*done;
}

// Races a wait against a short sleep, as a socket's session watch races the socket.
asio::awaitable<void> wait_briefly(SessionStore store, std::string id) {
  using namespace asio::experimental::awaitable_operators;
  // Neither awaitable runs until the co_await below. The operator cancels the loser and resumes
  // only when both have finished, so the wait has been unwound by the time this returns.
  auto waiting = store.wait_until_ended(std::move(id));
  auto sleeping = test::sleep_for(1ms);
  co_await (std::move(waiting) || std::move(sleeping));
}

// Every socket of a login waits on its session: thousands of them end while the login goes on.
asio::awaitable<void> park_and_cancel(SessionStore store, std::string id, std::string other) {
  constexpr int kWaits = 200;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<std::atomic<int>>(0);
  // Sized once and never grown: a signal cannot be moved, and the slots handed out refer to it.
  std::vector<asio::cancellation_signal> stops(kWaits);
  for (auto& stop : stops)
    asio::co_spawn(ex, wait_and_count(store, id, done),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
  co_await test::sleep_for(20ms);
  EXPECT_EQ(store.parked_waits(), std::size_t{kWaits});
  // Another session ending wakes them; they look again and go back to waiting.
  (void)co_await store.delete_session(other);
  // Time for the woken waits to look at their own session and park again; the count must be back
  // at 200 with none of them finished.
  co_await test::sleep_for(20ms);
  EXPECT_EQ(store.parked_waits(), std::size_t{kWaits});
  EXPECT_EQ(done->load(), 0);
  for (auto& stop : stops) stop.emit(asio::cancellation_type::terminal);
  while (done->load() < kWaits) co_await test::sleep_for(1ms);
  EXPECT_EQ(store.parked_waits(), 0u);
  // One after another, each race would leave one entry behind if a cancelled wait did not take
  // itself out, and the count below would reach 200.
  for (int i = 0; i < kWaits; ++i) co_await wait_briefly(store, id);
  EXPECT_EQ(store.parked_waits(), 0u);
}

TEST(SessionStore, AWaitThatEndsLeavesNothingParked) {
  SessionStore store{3600};
  auto session = *run_async(store.create_auth_session("u", 7));
  auto other = *run_async(store.create_auth_session("u", 7));
  run_async(park_and_cancel(store, session.id, other.id));
  // Cancelling its waits does not end the session.
  EXPECT_TRUE(run_async(store.get_valid_session(session.id)));
}

TEST(RevokedSessions, KeepsTheNewest32) {
  RevokedSessions revoked;
  // An empty list is accepted and adds nothing, not even an empty id.
  run_async(revoked.remember_revoked_sessions({}));
  EXPECT_FALSE(run_async(revoked.is_session_revoked("")));
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("id" + std::to_string(i));
  run_async(revoked.remember_revoked_sessions(ids));
  // Of id0 to id39 the last 32 stay, which are id8 to id39.
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(run_async(revoked.is_session_revoked(ids[i])), i >= 8) << i;
  // A password change counts among the 32 and keeps its own reason.
  run_async(revoked.remember_revoked_sessions({"changed"}, Revocation::password_changed));
  EXPECT_EQ(run_async(revoked.revocation_of("changed")), Revocation::password_changed);
  EXPECT_EQ(run_async(revoked.revocation_of(ids[39])), Revocation::newer_login);
  // One more entry made 33, so the oldest, id8, was dropped.
  EXPECT_FALSE(run_async(revoked.is_session_revoked(ids[8])));
}

TEST(LoginSessions, SingleSessionPolicyRevokesEarlierSessions) {
  for (bool multiple : {false, true}) {
    SessionStore store{60};
    auto revoked = std::make_shared<RevokedSessions>();
    LoginSessions logins{store, revoked};
    auto first = run_async(logins.start("u", multiple));
    auto second = run_async(logins.start("u", multiple));
    ASSERT_TRUE(first && second);
    // With multiple set both sessions live on. Without it the second login ends the first, and the
    // revoked list must then know it.
    EXPECT_EQ(run_async(store.get_valid_session(first->id)).has_value(), multiple);
    EXPECT_EQ(run_async(revoked->is_session_revoked(first->id)), !multiple);
    EXPECT_TRUE(run_async(store.get_valid_session(second->id)));
  }
}

TEST(LoginSessions, ConcurrentLoginsNeverLoseARevocation) {
  SessionStore store{60};
  auto revoked = std::make_shared<RevokedSessions>();
  LoginSessions logins{store, revoked};
  // Sixteen logins leave 15 revocations, fewer than the 32 that RevokedSessions keeps. With more
  // than 33 logins the oldest would be forgotten and the check below would fail for that reason
  // alone.
  std::vector<std::string> ids(16);
  run_async([](LoginSessions l, std::vector<std::string>* out) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done = 0;
    for (auto& id : *out)
      asio::co_spawn(ex, [](LoginSessions l, std::string* id, std::atomic<int>* done) -> asio::awaitable<void> {
        *id = (co_await l.start("u", false))->id;
        // Raised only after the id is stored, so once the loop below sees all 16, the ids are all
        // written. That loop also keeps this frame alive, as the tasks point to its counter.
        ++*done;
      }(l, &id, &done), asio::detached);
    while (done < static_cast<int>(out->size())) co_await test::sleep_for(1ms);
  }(logins, &ids), 4);
  int live = 0;
  for (const auto& id : ids) {
    bool valid = run_async(store.get_valid_session(id)).has_value();
    bool gone_elsewhere = run_async(revoked->is_session_revoked(id));
    EXPECT_NE(valid, gone_elsewhere) << id;  // every ended session is known as revoked
    live += valid;
  }
  EXPECT_EQ(live, 1);
}

}  // namespace
}  // namespace tessery::auth
