#include "auth/session_store.hpp"

#include "support/async.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

namespace tessery::auth {
namespace {

using namespace std::chrono_literals;
using test::run_async;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<Clock::rep>> ticks =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  SessionStore::Now now() const {
    return [t = ticks] { return Clock::time_point{Clock::duration{t->load()}}; };
  }
  void advance(Clock::duration d) { *ticks += d.count(); }
};

TEST(SessionStore, IdsAreVersion4Uuids) {
  SessionStore store{60};
  std::set<std::string> ids;
  std::regex form{"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};
  for (int i = 0; i < 50; ++i) {
    auto session = run_async(store.create_auth_session("user"));
    ASSERT_TRUE(session);
    EXPECT_TRUE(std::regex_match(session->id, form)) << session->id;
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
  EXPECT_FALSE(run_async(store.get_valid_session(session->id)));
  EXPECT_TRUE(run_async(store.list_sessions())->empty());  // removed, not only refused
}

TEST(SessionStore, ZeroLifetimeIsValidOnlyAtCreation) {
  FakeClock clock;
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
  clock.advance(6s);  // the first five are expired, the young one is not
  auto last = run_async(store.create_auth_session("last"));
  auto ids = *run_async(store.list_sessions());
  std::set<std::string> left(ids.begin(), ids.end());
  EXPECT_EQ(left, (std::set<std::string>{young->id, last->id}));
}

TEST(SessionStore, DeleteOperations) {
  SessionStore store{60};
  EXPECT_EQ(*run_async(store.delete_all_sessions()), 0u);
  EXPECT_TRUE(run_async(store.delete_session("never-issued")));
  auto a = run_async(store.create_auth_session("u"));
  auto b = run_async(store.create_auth_session("u"));
  EXPECT_TRUE(run_async(store.delete_session(a->id)));
  EXPECT_FALSE(run_async(store.get_valid_session(a->id)));
  EXPECT_TRUE(run_async(store.get_valid_session(b->id)));
  EXPECT_EQ(*run_async(store.delete_all_sessions()), 1u);
  SessionStore copy = store;  // copies share one table
  auto c = run_async(copy.create_auth_session("u"));
  EXPECT_TRUE(run_async(store.get_valid_session(c->id)));
}

TEST(RevokedSessions, KeepsTheNewest32) {
  RevokedSessions revoked;
  run_async(revoked.remember_revoked_sessions({}));
  EXPECT_FALSE(run_async(revoked.is_session_revoked("")));
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("id" + std::to_string(i));
  run_async(revoked.remember_revoked_sessions(ids));
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(run_async(revoked.is_session_revoked(ids[i])), i >= 8) << i;
}

TEST(LoginSessions, SingleSessionPolicyRevokesEarlierSessions) {
  for (bool multiple : {false, true}) {
    SessionStore store{60};
    auto revoked = std::make_shared<RevokedSessions>();
    LoginSessions logins{store, revoked};
    auto first = run_async(logins.start("u", multiple));
    auto second = run_async(logins.start("u", multiple));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(run_async(store.get_valid_session(first->id)).has_value(), multiple);
    EXPECT_EQ(run_async(revoked->is_session_revoked(first->id)), !multiple);
    EXPECT_TRUE(run_async(store.get_valid_session(second->id)));
  }
}

TEST(LoginSessions, ConcurrentLoginsNeverLoseARevocation) {
  SessionStore store{60};
  auto revoked = std::make_shared<RevokedSessions>();
  LoginSessions logins{store, revoked};
  std::vector<std::string> ids(16);
  run_async([](LoginSessions l, std::vector<std::string>* out) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done = 0;
    for (auto& id : *out)
      asio::co_spawn(ex, [](LoginSessions l, std::string* id, std::atomic<int>* done) -> asio::awaitable<void> {
        *id = (co_await l.start("u", false))->id;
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
