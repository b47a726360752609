#include "auth/credential_watch.hpp"

#include "auth/user_store.hpp"
#include "utils/task_group.hpp"

#include "support/async.hpp"
#include "support/database.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace tessery::auth {
namespace {

using namespace std::chrono_literals;
using test::run_async;

// What is left of two sessions opened under the first password after `change` ran and the
// watch settled. The change runs through a pool of its own: another connection, as another
// process (the command line) would write.
// `name` is the user's name as the watch's copy of the row gives it afterwards.
struct Outcome {
  bool changer_left = false;
  bool other_left = false;
  std::string name;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{changer left: " << o.changer_left << ", other left: " << o.other_left
               << ", name: " << o.name << "}";
  }
};

enum class Change { outside_password, outside_username, own_password };

asio::awaitable<Outcome> after(std::filesystem::path dir, Change change) {
  auto ex = co_await asio::this_coro::executor;
  auto pool = co_await db::open_database(dir);
  auto other_process = co_await db::open_database(dir);
  if (!pool || !other_process) throw std::runtime_error("database");
  (void)co_await create_user(*pool, "admin", "first");
  auto user = **(co_await fetch_single_user(*pool));

  SessionStore sessions{3600};
  auto stamp = password_stamp(user.password_hash);
  auto changer = *(co_await sessions.create_auth_session(user.id, stamp));
  auto other = *(co_await sessions.create_auth_session(user.id, stamp));
  CredentialWatch watch{*pool, sessions};
  utils::TaskGroup tasks;
  watch.start(ex, tasks);
  auto before = co_await watch.current_user();  // the copy now exists, and must not stay stale
  if (!before || !*before || (*before)->username != "admin") throw std::runtime_error("current user");

  switch (change) {
    case Change::outside_password:
      (void)co_await update_user_password(*other_process, user.id, "second");
      break;
    case Change::outside_username:
      (void)co_await update_username(*other_process, user.id, "root");
      break;
    case Change::own_password: {
      // As the account handler does it: the write and the re-stamp under the hold.
      auto hold = co_await watch.hold();
      auto hash = co_await replace_user_password(*pool, user.id, "second");
      co_await sessions.restamp_session(changer.id, password_stamp(*hash));
      hold.unlock();
      break;
    }
  }
  // No waiting of our own: settling must already account for the write that just finished.
  co_await watch.settled();
  Outcome out;
  out.changer_left = (co_await sessions.get_valid_session(changer.id)).has_value();
  out.other_left = (co_await sessions.get_valid_session(other.id)).has_value();
  auto now = co_await watch.current_user();
  if (now && *now) out.name = (*now)->username;
  tasks.cancel();
  (void)co_await tasks.wait(2s);
  co_return out;
}

TEST(CredentialWatch, SessionsOfAnOlderPasswordEndAsSoonAsItChanges) {
  struct Case {
    Change change;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {Change::outside_password, {false, false, "admin"}},
      {Change::outside_username, {true, true, "root"}},  // a new name is no new password
      {Change::own_password, {true, false, "admin"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    EXPECT_EQ(run_async(after(dir.path(), c.change), 2), c.expected) << static_cast<int>(c.change);
  }
}

asio::awaitable<bool> ended_without_a_request(std::filesystem::path dir) {
  auto ex = co_await asio::this_coro::executor;
  auto pool = co_await db::open_database(dir);
  auto other_process = co_await db::open_database(dir);
  if (!pool || !other_process) throw std::runtime_error("database");
  (void)co_await create_user(*pool, "admin", "first");
  auto user = **(co_await fetch_single_user(*pool));
  SessionStore sessions{3600};
  auto session = *(co_await sessions.create_auth_session(user.id, password_stamp(user.password_hash)));
  CredentialWatch watch{*pool, sessions};
  utils::TaskGroup tasks;
  watch.start(ex, tasks);
  co_await test::sleep_for(50ms);  // the watch is idle, waiting
  (void)co_await update_user_password(*other_process, user.id, "second");
  // Well inside the periodic re-check: the file watch itself must have woken the check.
  auto deadline = std::chrono::steady_clock::now() + CredentialWatch::kRecheckPeriod / 2;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    co_await test::sleep_for(10ms);
    ended = !(co_await sessions.get_valid_session(session.id)).has_value();
  }
  tasks.cancel();
  (void)co_await tasks.wait(2s);
  co_return ended;
}

TEST(CredentialWatch, ChecksWhenTheDatabaseChangesWithoutAnyRequest) {
  test::TempDir dir;
  EXPECT_TRUE(run_async(ended_without_a_request(dir.path()), 2));
}

}  // namespace
}  // namespace tessery::auth
