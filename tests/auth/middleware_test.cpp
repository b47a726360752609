/*
 * Runs the path rules, the credential parsing and the whole decision of authenticate() against
 * tables of inputs. The AuthPaths tests call plain string functions that need no state. The
 * Authenticate fixture holds a session store, a list of revoked sessions and a setup flag, and
 * turns a decision into a string so that one table can compare them. Sessions are ended in the
 * store before that table runs, because what the revoked list knows of a missing session picks the
 * message of the refusal.
 */
#include "auth/middleware.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

namespace tessery::auth {
namespace {

using test::run_async;

TEST(AuthPaths, PrefixAndPublicTable) {
  EXPECT_EQ(strip_api_prefix("/api/health"), "/health");
  EXPECT_EQ(strip_api_prefix("/api"), "");
  EXPECT_EQ(strip_api_prefix("/api/"), "/");
  EXPECT_EQ(strip_api_prefix("/apix"), "x");  // only the first four bytes are looked at
  EXPECT_EQ(strip_api_prefix("/ap"), "/ap");

  // Paths are given without their /api prefix and must match exactly: "/health" is public while
  // "/Health" and "/health/" are not. "/devices" and "/stream/codecs" are public only until setup
  // is done.
  struct Case {
    const char* path;
    bool before_setup, after_setup;
  };
  for (auto [path, before, after] : std::initializer_list<Case>{
           {"/", true, true},           {"/health", true, true},        {"/auth/login", true, true},
           {"/setup", true, true},      {"/setup/init", true, true},    {"/devices", true, false},
           {"/stream/codecs", true, false}, {"/Health", false, false},  {"/health/", false, false},
           {"", false, false},          {"/config", false, false},      {"/msd/drive/files/x.png", false, false},
       }) {
    EXPECT_EQ(is_public_path(path, false), before) << path;
    EXPECT_EQ(is_public_path(path, true), after) << path;
  }
}

TEST(AuthPaths, CookieAndBearerParsing) {
  // The first session cookie found wins, even when a later header carries another.
  std::vector<std::string_view> headers{"a=1; tessery_session=abc; b=2", "tessery_session=later"};
  EXPECT_EQ(get_session_cookie(headers), "abc");
  std::vector<std::string_view> none{"other=1"};
  EXPECT_FALSE(get_session_cookie(none));
  std::vector<std::string_view> empty{"tessery_session="};
  // A cookie that is present but empty yields "", not nullopt, so it still counts as a credential.
  EXPECT_EQ(get_session_cookie(empty), "");

  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("Bearer "), "");
  EXPECT_FALSE(bearer_token("bearer abc"));
  EXPECT_FALSE(bearer_token("Basic abc"));
  // A control byte or a byte outside ASCII voids the whole token; it is not cut short there.
  EXPECT_FALSE(bearer_token("Bearer ab\x01"));
  EXPECT_FALSE(bearer_token("Bearer \xc3\xa9"));
}

class Authenticate : public ::testing::Test {
protected:
  SessionStore store{3600};
  std::shared_ptr<RevokedSessions> revoked = std::make_shared<RevokedSessions>();
  bool initialized = true;
  // The setup state is passed as a callback, so flipping the flag shows in the next decision.
  // Members are initialised in declaration order, so this one has to stay below the store and the
  // list.
  AuthContext context{store, revoked, [this] { return initialized; }};

  std::string outcome(std::string path, std::optional<std::string> cookie,
                      std::optional<std::string> authorization) {
    auto decision = run_async(authenticate(context, std::move(path), std::move(cookie), std::move(authorization)));
    if (std::holds_alternative<Public>(decision)) return "public";
    if (auto* s = std::get_if<Session>(&decision)) return "session:" + s->user_id;
    return std::string{std::get<Refused>(decision).message};
  }
};

TEST_F(Authenticate, DecisionTable) {
  auto live = *run_async(store.create_auth_session("alice"));
  auto ended = *run_async(store.create_auth_session("bob"));
  // Deleted without an entry in the revoked list, so the refusal can give no better reason than
  // "Session expired".
  run_async(store.delete_session(ended.id));
  auto taken = *run_async(store.create_auth_session("carol"));
  run_async(store.delete_session(taken.id));
  run_async(revoked->remember_revoked_sessions({taken.id}));
  auto changed = *run_async(store.create_auth_session("dave"));
  run_async(store.delete_session(changed.id));
  run_async(revoked->remember_revoked_sessions({changed.id}, Revocation::password_changed));

  struct Case {
    const char* path;
    std::optional<std::string> cookie, authorization;
    std::string expected;
  };
  std::vector<Case> cases{
      {"/api/health", {}, {}, "public"},
      {"/api/config", {}, {}, "Not authenticated"},
      {"/api/config", live.id, {}, "session:alice"},
      {"/api/config", {}, "Bearer " + live.id, "session:alice"},
      {"/api/config", ended.id, {}, "Session expired"},
      {"/api/config", taken.id, {}, "Logged in elsewhere"},
      {"/api/config", changed.id, {}, "Password changed"},
      {"/api/config", ended.id, "Bearer " + live.id, "Session expired"},  // the cookie decides
      {"/api/config", {}, "bearer " + live.id, "Not authenticated"},
      {"/api/config", {}, "Bearer ", "Session expired"},
      {"/api/config", {}, "Basic YTpi", "Not authenticated"},
      {"/api/devices", {}, {}, "Not authenticated"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.path, c.cookie, c.authorization), c.expected)
        << c.path << " cookie=" << c.cookie.value_or("-") << " auth=" << c.authorization.value_or("-");

  initialized = false;  // the setup paths open without a restart
  // The same request was refused in the table above while the flag was true.
  EXPECT_EQ(outcome("/api/devices", {}, {}), "public");
  EXPECT_EQ(outcome("/api/stream/codecs", {}, {}), "public");
}

}  // namespace
}  // namespace tessery::auth
