/*
 * Sends requests through the API router inside the process, without a socket, and checks status,
 * body, headers and what was stored. call_async builds the request, awaits the router and copies
 * the response into a Reply; the fixture's helpers wrap it for blocking use. Each fixture test has
 * its own directory, state and router, and protected routes need set_up first and then login,
 * whose session id goes back in a cookie or bearer header. The concurrency tests hold an area's
 * lock, a slot or a device check to force a fixed order. A few tests call handler functions
 * directly.
 */
#include "web/handlers/app_routes.hpp"
#include "web/handlers/auth.hpp"
#include "web/handlers/config/atx.hpp"
#include "web/handlers/config/av_config.hpp"
#include "web/handlers/config/config_routes.hpp"

#include "atx/controller.hpp"
#include "auth/user_store.hpp"
#include "config/store.hpp"
#include "rtsp/service.hpp"

#include "support/app_state.hpp"
#include "support/async.hpp"
#include "support/database.hpp"
#include "support/regex.hpp"
#include "support/string_body.hpp"
#include "support/temp_dir.hpp"
#include "video/codec/registry.hpp"
#include "video/streamer/video_streamer.hpp"
#include "video/sysfs_tree.hpp"
#include "video/video_fixture.hpp"
#include "web/certificate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>

namespace tessery::web {
namespace {

using test::run_async;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

using test::StringSource;

struct Reply {
  unsigned status = 0;
  std::string body;
  Headers headers;
  // Returns the first match, comparing names exactly as stored. The marker for a missing header
  // differs from an empty value, so a test can assert that no such header was sent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "<none>";
  }
  Json json() const { return Json::parse(body); }
};

// All parameters are taken by value, because callers hand the coroutine to co_spawn and their own
// strings may be gone before it first runs. The copies live in the coroutine frame until the reply
// is returned.
asio::awaitable<Reply> call_async(std::shared_ptr<const Router> router, std::string method,
                                  std::string target, Headers headers, std::string body) {
  StringSource source{std::move(body)};
  Request request;
  request.method_text = method;
  request.method = parse_method(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  // The stream only points at source, which therefore has to be a local of this coroutine: it
  // stays alive across the co_await below, for as long as the router may read the body.
  request.body_stream = BodyStream{&source};
  auto response = co_await router->handle(std::move(request));
  co_return Reply{response.status, response.body, response.headers};
}

// Adds the content type to the given headers, so it can be combined with a credential:
// json_type(cookie(id)) yields both. Tests of the 415 answer leave it out on purpose.
Headers json_type(Headers extra = {}) {
  extra.emplace_back("content-type", "application/json");
  return extra;
}

std::shared_ptr<AppState> make_state(const std::filesystem::path& dir) {
  auto state = test::make_app_state(dir);
  state->events = std::make_shared<EventBus>();
  return state;
}

// Members are built in the order written and destroyed in reverse. The router takes the pool's
// address and the state, so it must come after both; the directory comes first so that it outlives
// the state that works in it.
class HandlersTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<AppState> state = make_state(dir.path());
  utils::BlockingPool blocking{1};
  // The last auth callback reads the configuration each time it is called instead of capturing a
  // value. A set-up done during a test is thus seen by the same router without building it again.
  std::shared_ptr<const Router> router = build_api_router(
      {.events = {}, .blocking = &blocking, .state = state},
      {.auth = {state->sessions, state->revoked_sessions,
                [s = state] { return s->config->get_app_config()->initialized; }}});

  // Blocks until the reply is there, so successive calls in a test are strictly ordered. Tests
  // that need overlapping requests use call_async with their own spawning instead.
  Reply call(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
    return run_async(call_async(router, std::move(method), std::move(target), std::move(headers),
                                std::move(body)));
  }
  Reply post_json(std::string target, Json body, Headers headers = {}) {
    return call("POST", std::move(target), json_type(std::move(headers)), body.dump());
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so later failures in a
  // test may just follow from a set-up that did not complete.
  void set_up(std::string user = "admin", std::string password = "secret") {
    auto r = post_json("/api/setup/init", {{"username", user}, {"password", password}});
    ASSERT_EQ(r.body, R"({"success":true,"message":"Setup completed"})");
  }
  // The session id of a successful login.
  std::string login(std::string user = "admin", std::string password = "secret") {
    auto r = post_json("/api/auth/login", {{"username", user}, {"password", password}});
    EXPECT_EQ(r.body, R"({"success":true,"message":null})");
    std::smatch m;
    auto cookie = r.header("set-cookie");
    // The id has to be 36 characters of lower-case hex digits and dashes, ended by a semicolon.
    // ASSERT macros cannot be used in a function that returns a value, hence the recorded failure
    // and the empty id.
    if (!std::regex_search(cookie, m, std::regex{"^tessery_session=([0-9a-f-]{36});"})) {
      ADD_FAILURE() << cookie;
      return {};
    }
    return m[1];
  }
  static Headers cookie(const std::string& id) { return {{"cookie", "tessery_session=" + id}}; }
  static Headers bearer(const std::string& id) { return {{"authorization", "Bearer " + id}}; }
  std::size_t user_rows() {
    auto rows = run_async(state->pool.fetch_all("SELECT id FROM users", {}));
    // A failed query must not pass for an empty table: 999 matches neither the 0 nor the 1 that
    // the tests expect.
    return rows ? rows->size() : 999;
  }
};

// Runs over the program's own route table, so routes that later areas register are covered.
TEST(RouteTable, EveryProtectedRouteRefusesRequestsWithoutSession) {
  utils::BlockingPool blocking{1};
  auth::SessionStore store{3600};
  RouterLayers layers{.auth = {store, std::make_shared<auth::RevokedSessions>(), [] { return true; }}};
  // The state may be null here because every request in this test has to be answered by the
  // session check, before a handler could touch it.
  std::shared_ptr<const Router> r =
      build_api_router({.events = {}, .blocking = &blocking, .state = nullptr}, layers);
  // The routes that must work without a session. A new public route has to be added here, or the
  // loop below expects 401 from it.
  const std::set<std::string> kPublic{"/api/health", "/api/auth/login", "/api/setup", "/api/setup/init"};
  std::set<std::string> checked;
  for (const auto& route : r->routes()) {
    if (route.scope != RouteScope::standard || !route.path.starts_with("/api/")) continue;
    if (kPublic.contains(route.path)) continue;
    std::string target;
    // Turns a route pattern into a concrete target by putting x for each parameter: a path ending
    // in /{id} becomes one ending in /x. Setting i to the closing brace lets the loop's increment
    // step past it.
    for (std::size_t i = 0; i < route.path.size(); ++i) {
      if (route.path[i] != '{') {
        target += route.path[i];
        continue;
      }
      target += "x";
      i = route.path.find('}', i);
    }
    // A route that takes any method has no single name to send, so GET stands in for it.
    auto method = route.method == MethodFilter::any ? std::string{"GET"} : std::string{method_filter_name(route.method)};
    for (const auto& m : {method, std::string{"PUT"}}) {  // PUT: the wrong-method answer is protected too
      // No credential and an unknown one are told apart by the message, while the status is 401
      // for both. The unknown id is tried as a cookie and as a bearer token, since either can
      // carry a session.
      for (const auto& [headers, message] : std::vector<std::pair<Headers, std::string>>{
               {{}, "Not authenticated"},
               {{{"cookie", "tessery_session=0000"}}, "Session expired"},
               {{{"authorization", "Bearer 0000"}}, "Session expired"}}) {
        auto reply = run_async(call_async(r, m, target, headers, {}));
        EXPECT_EQ(reply.status, 401u) << m << " " << target;
        EXPECT_EQ(reply.body, R"({"success":false,"message":")" + message + R"("})") << m << " " << target;
      }
    }
    checked.insert(route.path);
  }
  // The loop alone would pass if the table were empty or the filter skipped too much. These paths
  // prove that it really reached the routes that matter.
  for (auto path : {"/api/auth/logout", "/api/auth/check", "/api/auth/password", "/api/auth/username",
                    "/api/system/restart", "/api/config", "/api/config/hid", "/api/hid/status",
                    "/api/hid/reset", "/api/hid/otg/self-check", "/api/ws/hid"})
    EXPECT_TRUE(checked.contains(path)) << path;
}

TEST(SessionCookies, ExactAttributes) {
  EXPECT_EQ(handlers::session_cookie("abc", 86400),
            "tessery_session=abc; HttpOnly; SameSite=Lax; Path=/; Max-Age=86400");
  // The expected expiry lies one year before the time passed in. Passing the time as an argument
  // keeps the whole cookie text predictable.
  auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + std::chrono::hours{10};
  EXPECT_EQ(handlers::removal_cookie(at),
            "tessery_session=; Path=/; Max-Age=0; Expires=Wed, 31 Dec 2025 10:00:00 GMT");
}

TEST_F(HandlersTest, BodiesThatDoNotDecodeNeverReachTheHandler) {
  // The status tells the stage that failed: 415 without the JSON content type, 400 for text that
  // is not JSON, and 422 for JSON that does not fit the request. The last group includes a missing
  // field, a repeated key, a negative rate, an unknown budget name and a number as user name.
  struct Case {
    const char* target;
    Headers headers;
    std::string body;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/setup/init", {}, R"({"username":"ab","password":"abcd"})", 415},
           {"/api/setup/init", json_type(), "{", 400},
           {"/api/setup/init", json_type(), R"({"username":"ab"})", 422},
           {"/api/setup/init", json_type(), R"({"username":"ab","username":"cd","password":"abcd"})", 422},
           {"/api/setup/init", json_type(), R"({"username":"ab","password":"abcd","video_fps":-1})", 422},
           {"/api/setup/init", json_type(), R"({"username":"ab","password":"abcd","hid_otg_endpoint_budget":"seven"})", 422},
           {"/api/auth/login", json_type(), R"({"username":1,"password":"x"})", 422},
       }) {
    auto r = call("POST", c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.header("content-type").substr(0, 10), "text/plain") << c.body;
  }
  EXPECT_EQ(user_rows(), 0u);
}

TEST_F(HandlersTest, SetupChecksInOrderAndOnlyOnce) {
  EXPECT_EQ(call("GET", "/api/setup").json()["needs_setup"], true);
  // Before the set-up, even a login with plausible credentials is answered with the missing
  // initialization and not with a failed authentication.
  EXPECT_EQ(post_json("/api/auth/login", {{"username", "admin"}, {"password", "secret"}}).body,
            R"({"success":false,"message":"Bad request: System not initialized"})");
  EXPECT_EQ(post_json("/api/setup/init", {{"username", "a"}, {"password", "secret"}}).json()["message"],
            "Bad request: Username must be at least 2 characters");
  EXPECT_EQ(post_json("/api/setup/init", {{"username", "ab"}, {"password", "abc"}}).json()["message"],
            "Bad request: Password must be at least 4 characters");
  // User name and password are valid here, so the format is what gets refused. The row count below
  // shows that this check runs before a user is left in the table.
  EXPECT_EQ(
      post_json("/api/setup/init",
                {{"username", "ab"}, {"password", "abcd"}, {"video_format", "NOPE"}})
          .json()["message"],
      "Bad request: Invalid format: must be one of MJPEG, JPEG, YUYV, YVYU, UYVY, NV12, NV21, "
      "NV16, NV24, YUV420, YVU420, RGB565, RGB24, BGR24, GREY");
  EXPECT_EQ(user_rows(), 0u);
  // Counted in characters: two two-byte letters are a valid name.
  set_up("\xc3\xa9\xc3\xa9", "abcd");
  auto status = call("GET", "/api/setup").json();
  EXPECT_EQ(status["initialized"], true);
  EXPECT_EQ(status["needs_setup"], false);
  // The input is valid on its own, so only the finished set-up can be the reason for the refusal,
  // and the table must still hold just the first user.
  EXPECT_EQ(post_json("/api/setup/init", {{"username", "other"}, {"password", "abcd"}}).json()["message"],
            "Bad request: Already initialized");
  EXPECT_EQ(user_rows(), 1u);
}

TEST_F(HandlersTest, SetupStoresTheChosenSections) {
  // Some choices are translated rather than copied: naming an audio device also turns audio on,
  // and the profile full_no_consumer_no_msd is stored as full_no_consumer, with virtual media
  // governed by its own msd_enabled field.
  auto r = post_json("/api/setup/init", {{"username", "admin"},
                                         {"password", "secret"},
                                         {"video_device", "/dev/video3"},
                                         {"video_fps", 25},
                                         {"audio_device", "hw:1,0"},
                                         {"hid_backend", "OTG"},
                                         {"hid_otg_profile", "full_no_consumer_no_msd"},
                                         {"hid_otg_endpoint_budget", "five"},
                                         {"msd_enabled", false}});
  ASSERT_EQ(r.json()["success"], true) << r.body;
  auto c = state->config->get_app_config();
  EXPECT_TRUE(c->initialized);
  EXPECT_EQ(c->video.device, "/dev/video3");
  EXPECT_EQ(c->video.fps, 25u);
  EXPECT_TRUE(c->audio.enabled);
  EXPECT_EQ(c->audio.device, "hw:1,0");
  EXPECT_EQ(c->hid.backend, config::HidBackendKind::none);  // only the exact "otg" selects OTG
  EXPECT_EQ(c->hid.otg_profile, config::OtgHidProfile::full_no_consumer);
  EXPECT_EQ(c->hid.otg_endpoint_budget, config::OtgEndpointBudget::five);
  EXPECT_FALSE(c->msd.enabled);
}

// Without a controller the budget is six endpoints: every HID function takes one, the LED
// output one more and virtual media two.
TEST_F(HandlersTest, SetupRefusesAGadgetOverTheEndpointBudget) {
  struct Case {
    Json choice;
    std::string refusal;  // empty: accepted
  };
  const std::string over =
      "Bad request: OTG selection requires 7 endpoints, but the configured limit is 6: ";
  // With the full profile, four functions, the LEDs and virtual media need 4 + 1 + 2 = 7
  // endpoints. Without the consumer function it is 3 + 1 + 2 = 6, which exceeds a budget of five
  // but fits the default six of the last case.
  const std::vector<Case> cases{
      {{{"hid_otg_profile", "full"}, {"hid_otg_keyboard_leds", true}, {"msd_enabled", true}}, over},
      {{{"hid_otg_profile", "full_no_consumer"},
        {"hid_otg_keyboard_leds", true},
        {"hid_otg_endpoint_budget", "five"},
        {"msd_enabled", true}},
       "Bad request: OTG selection requires 6 endpoints, but the configured limit is 5: "},
      // The wizard's defaults: the last case, since an accepted set-up ends the set-up.
      {{{"hid_otg_profile", "full_no_consumer"},
        {"hid_otg_keyboard_leds", true},
        {"msd_enabled", true}},
       ""},
  };
  for (const auto& c : cases) {
    Json body{{"username", "admin"}, {"password", "secret"}, {"hid_backend", "otg"}};
    // Lays the case's fields over the common ones, so each case lists only what differs.
    body.update(c.choice);
    auto r = post_json("/api/setup/init", body);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.json()["success"], true) << body << r.body;
      continue;
    }
    auto message = r.json()["message"].get<std::string>();
    // Only the start is compared exactly, as the refusal goes on with advice. That advice has to
    // mention virtual media, which is switched on in each refused case.
    EXPECT_TRUE(message.starts_with(c.refusal) &&
                message.find("virtual media") != std::string::npos)
        << body << message;
    // Nothing of a refused set-up is kept: the wizard can be sent again.
    EXPECT_EQ(user_rows(), 0u);
    EXPECT_EQ(call("GET", "/api/setup").json()["needs_setup"], true);
  }
  EXPECT_EQ(user_rows(), 1u);
}

TEST_F(HandlersTest, SetupAppliesTheChosenVideoDevice) {
  video::testing::FakePlatform f;
  video::testing::SysfsTree tree;
  // Both roots point into the temporary tree, so the streamer looks up the fake camera there and
  // not among the devices of the machine running the test.
  f.platform.dev_root = tree.dev;
  f.platform.sysfs_root = tree.sys;
  auto node = video::testing::FakePlatform::uvc();
  node.path = tree.node("video3", "Fake Camera", "uvcvideo");
  f.camera.add_node(node);
  asio::io_context io;  // an apply starts no task
  video::StreamerEnv env;
  env.executor = io.get_executor();
  env.blocking = &blocking;
  env.platform = &f.platform;
  state->streamer = video::VideoStreamer::create(env);

  auto r = post_json("/api/setup/init", {{"username", "admin"},
                                         {"password", "secret"},
                                         {"video_device", node.path},
                                         {"video_format", "yuyv"},
                                         {"video_width", 1280},
                                         {"video_height", 720}});
  ASSERT_EQ(r.json()["success"], true) << r.body;
  // The streamer itself is asked, not only the stored configuration: a set-up that stored the
  // choice without applying it would fail here.
  auto config = state->streamer->current_capture_config();
  EXPECT_EQ(config.device_path, node.path);
  EXPECT_EQ(config.format, video::PixelFormat::Yuyv);
  EXPECT_EQ(config.resolution, (video::Resolution{1280, 720}));
  // Stored under the name the device list shows, which the settings page matches.
  EXPECT_EQ(state->config->get_app_config()->video.format, "YUYV");
  EXPECT_EQ(state->streamer->state(), video::StreamerState::Ready);
  // The state belongs to the fixture and outlives this function's locals, while the streamer was
  // given the address of f.platform and an executor of io. It has to be dropped while both still
  // exist.
  state->streamer.reset();
}

asio::awaitable<std::vector<Reply>> parallel_setups(std::shared_ptr<const Router> router, int n) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::future<Reply>> pending;
  // co_spawn with use_future returns at once, so all n set-ups are started before the first one is
  // waited for. Each uses another user name, so a clash of names cannot be what stops the later
  // ones.
  for (int i = 0; i < n; ++i) {
    Json body{{"username", "user" + std::to_string(i)}, {"password", "secret"}};
    pending.push_back(asio::co_spawn(executor,
                                     call_async(router, "POST", "/api/setup/init", json_type(), body.dump()),
                                     asio::use_future));
  }
  std::vector<Reply> replies;
  for (auto& f : pending) {
    // Calling get() at once would block the thread, and the set-ups may need that very thread to
    // go on. Polling with a zero wait and sleeping on a timer lets them run in between.
    while (f.wait_for(std::chrono::milliseconds{0}) != std::future_status::ready) {
      asio::steady_timer t{executor, std::chrono::milliseconds{5}};
      co_await t.async_wait(asio::use_awaitable);
    }
    replies.push_back(f.get());
  }
  co_return replies;
}

// Which set-up wins is left open; what counts is that exactly one reports success, the others are
// refused as already initialized, and one user row remains.
TEST_F(HandlersTest, ConcurrentSetupsLeaveOneUser) {
  auto replies = run_async(parallel_setups(router, 4), 4);
  int completed = 0;
  for (auto& r : replies) {
    if (r.json()["success"] == true)
      ++completed;
    else
      EXPECT_EQ(r.json()["message"], "Bad request: Already initialized");
  }
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(user_rows(), 1u);
}

TEST_F(HandlersTest, SetupWhoseConfigurationCannotBeStoredCanRunAgain) {
  // Renaming the table makes storing the configuration fail while the users table stays usable.
  // The failed set-up must then leave no user behind, since a leftover row would belong to a
  // system that still asks for its set-up.
  ASSERT_TRUE(run_async(state->pool.execute_query("ALTER TABLE config RENAME TO config_gone", {})));
  auto failed = post_json("/api/setup/init", {{"username", "admin"}, {"password", "secret"}});
  EXPECT_TRUE(failed.json()["message"].get<std::string>().starts_with("Persistence error: ")) << failed.body;
  EXPECT_EQ(user_rows(), 0u);
  EXPECT_EQ(call("GET", "/api/setup").json()["needs_setup"], true);

  ASSERT_TRUE(run_async(state->pool.execute_query("ALTER TABLE config_gone RENAME TO config", {})));
  // The same credentials are accepted once the table is back, so the failed attempt blocks neither
  // the name nor the set-up.
  set_up();
  EXPECT_EQ(user_rows(), 1u);
}

TEST_F(HandlersTest, LoginLogoutAndCheck) {
  set_up();
  // User names are case-sensitive at the login, and the message does not tell whether the name or
  // the password was wrong.
  EXPECT_EQ(post_json("/api/auth/login", {{"username", "Admin"}, {"password", "secret"}}).body,
            R"({"success":false,"message":"Authentication failed: Invalid username or password"})");
  auto id = login();
  EXPECT_EQ(call("GET", "/api/auth/check", cookie(id)).body, R"({"authenticated":true,"user":"admin"})");

  // Single-session policy: a second login ends the first.
  auto second = login();
  EXPECT_EQ(call("GET", "/api/auth/check", cookie(id)).json()["message"], "Logged in elsewhere");

  auto out = call("POST", "/api/auth/logout", cookie(second));
  EXPECT_EQ(out.body, R"({"success":true,"message":"Logged out"})");
  // Only the start is compared because the expiry depends on the current time; SessionCookies
  // covers the complete text with a fixed time.
  EXPECT_TRUE(out.header("set-cookie").starts_with("tessery_session=; Path=/; Max-Age=0; Expires="));
  EXPECT_EQ(call("GET", "/api/auth/check", cookie(second)).status, 401u);
}

// The session can also be named by a bearer token. The answer then carries no removal cookie, as
// the request did not come with one, but the session has ended all the same.
TEST_F(HandlersTest, LogoutWithBearerTokenEndsThatSession) {
  set_up();
  auto id = login();
  auto out = call("POST", "/api/auth/logout", bearer(id));
  EXPECT_EQ(out.body, R"({"success":true,"message":"Logged out"})");
  EXPECT_EQ(out.header("set-cookie"), "<none>");
  EXPECT_EQ(call("GET", "/api/auth/check", bearer(id)).status, 401u);
}

TEST_F(HandlersTest, PasswordChangeEndsTheOtherSessions) {
  set_up();
  // Under the default single-session policy the second login would already end the first, and the
  // test could not show what the password change does. Allowing several sessions keeps both alive
  // until then.
  ASSERT_TRUE(run_async(state->config->update_app_config(
      [](config::AppConfig& c) { c.auth.single_user_allow_multiple_sessions = true; })));
  auto mine = login();
  auto other = login();

  auto change = [&](std::string current, std::string next) {
    return post_json("/api/auth/password", {{"current_password", current}, {"new_password", next}},
                     cookie(mine))
        .json()["message"];
  };
  // The length check comes before the password check.
  EXPECT_EQ(change("wrong", "abc"), "Bad request: Password must be at least 4 characters");
  EXPECT_EQ(change("wrong", "abcd"), "Authentication failed: Current password is incorrect");
  // The two refused attempts above must not have ended any session.
  EXPECT_EQ(call("GET", "/api/auth/check", cookie(other)).status, 200u);

  EXPECT_EQ(change("secret", "newpass"), "Password changed successfully");
  EXPECT_EQ(call("GET", "/api/auth/check", cookie(mine)).status, 200u);
  auto ended = call("GET", "/api/auth/check", cookie(other));
  EXPECT_EQ(ended.status, 401u);
  EXPECT_EQ(ended.json()["message"], "Password changed");  // the other browser is told why
  // The old password has to stop working as well; the login after it checks that the new one is
  // accepted.
  EXPECT_EQ(post_json("/api/auth/login", {{"username", "admin"}, {"password", "secret"}}).json()["success"], false);
  login("admin", "newpass");
}

TEST_F(HandlersTest, UsernameChange) {
  set_up();
  auto id = login();
  auto change = [&](std::string name, std::string current) {
    return post_json("/api/auth/username", {{"username", name}, {"current_password", current}},
                     cookie(id))
        .json()["message"];
  };
  EXPECT_EQ(change("x", "secret"), "Bad request: Username must be at least 2 characters");
  EXPECT_EQ(change("root", "wrong"), "Authentication failed: Current password is incorrect");
  // Keeping the current name counts as a successful change and is not refused as already taken.
  EXPECT_EQ(change("admin", "secret"), "Username changed successfully");
  // Names that could never be typed back at the login are refused; length counts characters.
  const std::string e_acute = "\xc3\xa9";
  std::string longest;
  // Gives 64 characters in 128 bytes. That is exactly the limit when counted in characters, and
  // one more letter makes the 65 that are refused; counting bytes would refuse both.
  for (int i = 0; i < 64; ++i) longest += e_acute;
  // The order matters: accepted entries really rename the user, and the check after the loop
  // expects the last one. Blanks are refused only at the ends, so Ro ot passes.
  const std::vector<std::pair<std::string, std::string>> names{
      {" Root ", "Bad request: Username must not start or end with a blank"},
      {"Root\t", "Bad request: Username must not start or end with a blank"},
      {longest + "x", "Bad request: Username must be at most 64 characters"},
      {"Ro ot", "Username changed successfully"},
      {longest, "Username changed successfully"},
  };
  for (const auto& [name, answer] : names) EXPECT_EQ(change(name, "secret"), answer) << name;
  // Asked with the session from before the renames, which must stay valid and show the new name.
  EXPECT_EQ(call("GET", "/api/auth/check", cookie(id)).json()["user"], longest);
}

TEST_F(HandlersTest, SetupRefusesAUserNameWithBlanksAtItsEnds) {
  EXPECT_EQ(post_json("/api/setup/init", {{"username", "admin "}, {"password", "secret"}})
                .json()["message"],
            "Bad request: Username must not start or end with a blank");
  EXPECT_EQ(user_rows(), 0u);
}

TEST_F(HandlersTest, HealthAndRestart) {
  EXPECT_EQ(call("GET", "/api/health").body, R"({"status":"ok","version":"0.2.2"})");
  set_up();
  auto id = login();
  // The subscription has to exist before the request, or the restart message would have no
  // receiver here. try_recv does not wait, so the message must already be sent when the reply
  // arrives.
  auto requests = state->shutdown.subscribe();
  EXPECT_EQ(call("POST", "/api/system/restart", cookie(id)).body,
            R"({"success":true,"message":"Restarting..."})");
  auto got = requests.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<ShutdownRestart>(*got));
}

TEST_F(HandlersTest, WholeConfigurationLeavesSecretsOut) {
  set_up();
  // Each secret gets the same prefix, so one search over the answer covers them all, wherever they
  // might appear. A secret field added later should get such a value here too. The public key has
  // no prefix because it must stay visible.
  ASSERT_TRUE(run_async(state->config->update_app_config([](config::AppConfig& c) {
    c.auth.totp_secret = "S-totp";
    c.stream.turn_password = "S-turn";
    c.extensions.gostc.key = "S-gostc";
    c.extensions.easytier.network_secret = "S-easytier";
    c.rustdesk.relay_key = "S-relay";
    c.rustdesk.private_key = "S-private";
    c.rustdesk.signing_private_key = "S-signing";
    c.rustdesk.public_key = "public-key";
    c.rtsp.password = "S-rtsp";
  })));
  auto id = login();
  auto r = call("GET", "/api/config", cookie(id));
  EXPECT_EQ(r.body.find("S-"), std::string::npos) << r.body;
  // The device password was not set above, so it is looked up by its actual value. An empty one
  // would also fail, since searching for an empty string finds it at position 0.
  EXPECT_EQ(r.body.find(state->config->get_app_config()->rustdesk.device_password), std::string::npos);
  // The ordered type keeps the keys as they came in the answer; the plain one would sort them, and
  // the comparison of the section order below would mean nothing.
  auto json = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"initialized", "auth", "video", "hid", "msd", "atx", "audio",
                                            "stream", "web", "extensions", "rustdesk", "rtsp", "redfish"}));
  EXPECT_EQ(json["rustdesk"]["public_key"], "public-key");
  EXPECT_TRUE(json["video"]["device"].is_null());
  EXPECT_EQ(json["extensions"]["easytier"]["peer_urls"], Json::array());
  EXPECT_EQ(json["hid"].dump(), nlohmann::ordered_json::parse(config::to_json(config::HidConfig{})).dump());
}

TEST_F(HandlersTest, WholeConfigurationEmbedsTheStreamAnswerAndSurvivesStoredLatin1) {
  set_up();
  ASSERT_TRUE(run_async(state->config->update_app_config([](config::AppConfig& c) {
    c.stream.stun_server = "stun:127.0.0.1:3478";
    c.stream.turn_password = "S-turn";
    // A data directory named in Latin-1 gives a virtual-media directory that is not UTF-8.
    c.msd.msd_dir = "/srv/caf\xe9/msd";
  })));
  auto id = login();
  auto all = call("GET", "/api/config", cookie(id));
  ASSERT_EQ(all.status, 200u) << all.body;
  auto json = nlohmann::ordered_json::parse(all.body);
  auto stream = call("GET", "/api/config/stream", cookie(id));
  // Parsing and dumping both sides removes differences in spacing but keeps the key order, so the
  // embedded section must match the area's own answer in fields, values and order.
  EXPECT_EQ(json["stream"].dump(), nlohmann::ordered_json::parse(stream.body).dump());
  EXPECT_EQ(json["stream"]["has_public_ice_servers"], true);
  EXPECT_EQ(json["stream"]["using_public_ice_servers"], false);
  // The byte E9 is not valid UTF-8 in front of a slash. It comes out as the replacement character
  // U+FFFD, the bytes EF BF BD, and the rest of the path is untouched.
  EXPECT_EQ(json["msd"]["msd_dir"], "/srv/caf\xef\xbf\xbd/msd");
  EXPECT_EQ(all.body.find("S-turn"), std::string::npos);
}

// Leaves the reply in a shared optional that the spawning coroutine can poll. The shared pointer
// keeps that place alive for whichever of the two finishes last.
asio::awaitable<void> call_into(std::shared_ptr<const Router> router, std::string method,
                                std::string target, Headers headers, std::string body,
                                std::shared_ptr<std::optional<Reply>> out) {
  auto reply = co_await call_async(std::move(router), std::move(method), std::move(target),
                                   std::move(headers), std::move(body));
  *out = std::move(reply);
}

// Two PATCHes of the RTSP area at once: the first is held inside its apply step by the service
// slot, which the test keeps locked, while the second arrives.
asio::awaitable<std::pair<Reply, Reply>> two_rtsp_patches(std::shared_ptr<const Router> router,
                                                          std::shared_ptr<AppState> state,
                                                          Headers headers) {
  using namespace std::chrono_literals;
  // Taken before the first PATCH starts, so that its apply step has to wait for the slot and the
  // area stays busy for as long as the test wants.
  auto slot = state->rtsp->service.try_write();
  auto first = std::make_shared<std::optional<Reply>>();
  // The loop after this polls the area's lock: while try_lock succeeds, the first PATCH does not
  // hold it yet. The lock won by a probe ends with the loop condition, so it does not keep the
  // PATCH out during the sleep.
  asio::co_spawn(co_await asio::this_coro::executor,
                 call_into(router, "PATCH", "/api/config/rtsp", headers,
                           R"({"enabled":false,"port":8600})", first),
                 [](std::exception_ptr) {});
  while (state->operations->rtsp.try_lock()) co_await test::sleep_for(1ms);
  // Named: a temporary built inside the co_await expression is freed too early by GCC 12.
  std::string method = "PATCH", target = "/api/config/rtsp", body = R"({"port":8700})";
  auto second = co_await call_async(router, method, target, headers, body);
  // Released only after the second reply is in, which proves that the second PATCH was refused
  // without waiting for the first. Now the first can finish.
  slot.unlock();
  while (!*first) co_await test::sleep_for(1ms);
  co_return std::pair{std::move(**first), std::move(second)};
}

TEST_F(HandlersTest, TwoConcurrentUpdatesOfOneAreaRefuseTheSecond) {
  set_up();
  auto id = login();
  state->rtsp = std::make_shared<rtsp::RtspSlot>();
  auto [first, second] = run_async(two_rtsp_patches(router, state, json_type(cookie(id))));
  EXPECT_EQ(
      second.body,
      R"({"success":false,"message":"Service unavailable: rtsp configuration is already applying"})");
  // The first update finishes normally with port 8600, and the refused 8700 must not reach the
  // stored configuration.
  EXPECT_EQ(first.json()["port"], 8600) << first.body;
  EXPECT_EQ(state->config->get_app_config()->rtsp.port, 8600);
}

TEST_F(HandlersTest, AnUpdateOfAnAreaStillApplyingIsRefusedAtOnce) {
  set_up();
  auto id = login();
  auto& locks = *state->operations;
  struct Case {
    const char* path;
    const char* body;
    utils::AsyncMutex& held;  // what the first, still running update of the area holds
    const char* area;
  };
  // Each row pairs a path with the lock its update needs. HID and virtual media share the otg
  // lock, and their refusal therefore names otg and not the area in the path.
  const Case cases[] = {
      {"/api/config/video", R"({"fps":25})", locks.video, "video"},
      {"/api/config/stream", R"({"mode":"mjpeg"})", locks.stream, "stream"},
      {"/api/config/hid", R"({"backend":"none"})", locks.otg, "otg"},
      {"/api/config/msd", R"({"enabled":false})", locks.otg, "otg"},
      {"/api/config/audio", R"({"enabled":false})", locks.audio, "audio"},
      {"/api/config/atx", R"({"enabled":false})", locks.atx, "atx"},
      {"/api/config/rtsp", R"({"enabled":false})", locks.rtsp, "rtsp"},
      {"/api/config/rustdesk", R"({"enabled":false})", locks.rustdesk, "rustdesk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto before = config::serialize_app_config(*state->config->get_app_config());
    // Held until the end of this round. It must be free again for the next one, as the hid and msd
    // rows take the same lock one after the other.
    auto first = c.held.try_lock();
    ASSERT_TRUE(first);
    auto second = call("PATCH", c.path, json_type(cookie(id)), c.body);
    EXPECT_EQ(second.json()["message"],
              fmt::format("Service unavailable: {} configuration is already applying", c.area))
        << second.body;
    // Comparing the whole serialized configuration also catches a refused update that changed some
    // other section.
    EXPECT_EQ(config::serialize_app_config(*state->config->get_app_config()), before);
  }
}

// Two ATX changes at once, each of another field: the one that read the section first and
// stores last must not bring back the other's old value.
TEST(AtxConfigApply, ConcurrentUpdatesOfDifferentFieldsAreBothKept) {
  test::TempDir dir;
  auto state = make_state(dir.path());
  auto relay = dir.path() / "relay";
  std::ofstream{relay};
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  state->atx = std::make_shared<atx::AtxSlot>();
  // The first device check waits: by then its update has read the section.
  state->atx->env.check_device = [&](const std::string&, atx::DeviceKind) -> Result<void> {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return {};
  };
  // Releasing in a destructor covers the early return of a failed ASSERT as well. Otherwise the
  // slow update would wait forever, and so would the destructor of its std::async future.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };
  // Both updates get the same guards object, as two requests to one running program would.
  auto guards = std::make_shared<handlers::config::ApplyGuards>();
  atx::AtxConfigUpdate device_change;
  device_change.power = atx::AtxKeyConfigUpdate{.device = relay.string()};
  atx::AtxConfigUpdate wol_change;
  wol_change.wol_interface = "eth1";

  // Needs a thread of its own, because the device check blocks its thread while the other update
  // runs.
  auto slow = std::async(std::launch::async, [&] {
    return run_async(handlers::apply_atx_config(state, guards, device_change));
  });
  {
    Release at_end{release};
    // From here on the slow update holds what it read of the section, with the old wol_interface.
    // The quick one then stores eth1 and completes before the slow one is let go.
    entered.get_future().wait();
    auto quick = run_async(handlers::apply_atx_config(state, guards, wol_change));
    ASSERT_TRUE(quick) << quick.error().text();
  }
  auto done = slow.get();
  ASSERT_TRUE(done) << done.error().text();
  auto stored = state->config->get_app_config()->atx;
  EXPECT_EQ(stored.power.device, relay.string());
  EXPECT_EQ(stored.wol_interface, "eth1");
  // The slow update must also return the merged section, including the eth1 it did not set itself,
  // and not the copy it started from.
  EXPECT_EQ(*done, stored);
}

TEST_F(HandlersTest, ACertificatePairThatCannotBeWrittenNamesTheFile) {
  set_up();
  auto id = login();
  auto pair = generate_self_signed_cert();
  ASSERT_TRUE(pair) << pair.error();
  const Json body{{"ssl_cert_pem", pair->cert_pem}, {"ssl_key_pem", pair->key_pem}};
  auto certs = dir.path() / "certs";
  // A directory where the temporary file goes: no write opens it.
  for (auto [in_the_way, named] :
       {std::pair{"custom.key.tmp", "private key"}, std::pair{"custom.crt.tmp", "certificate"}}) {
    SCOPED_TRACE(in_the_way);
    // Starts each round with an empty directory, so that only one of the two temporary names is
    // blocked and the message must name that file.
    std::filesystem::remove_all(certs);
    std::filesystem::create_directories(certs / in_the_way);
    auto r = call("PATCH", "/api/config/web", json_type(cookie(id)), body.dump());
    EXPECT_EQ(r.json()["message"], fmt::format("Internal error: Failed to write {}: failed to "
                                               "create {}: Is a directory",
                                               named, (certs / in_the_way).string()))
        << r.body;
    // The path must stay unset after a failed write; otherwise the configuration would refer to a
    // certificate that was not put in place.
    EXPECT_FALSE(state->config->get_app_config()->web.ssl_cert_path);
  }
}

// Each port alone is free when checked; the two together would put both servers on one port.
TEST_F(HandlersTest, TwoPortChangesAtOnceNeverShareOnePort) {
  set_up();
  auto id = login();
  auto pair = generate_self_signed_cert();
  ASSERT_TRUE(pair) << pair.error();
  // The first one also stores a certificate: it waits for the blocking pool while the second runs.
  const Json http_change{
      {"http_port", 9000}, {"ssl_cert_pem", pair->cert_pem}, {"ssl_key_pem", pair->key_pem}};
  const Json https_change{{"https_port", 9000}};
  // Both requests share one context run by this thread alone, so they take turns only where one of
  // them suspends. That makes the overlap repeatable.
  asio::io_context io;
  auto first = asio::co_spawn(
      io, call_async(router, "PATCH", "/api/config/web", json_type(cookie(id)), http_change.dump()),
      asio::use_future);
  auto second = asio::co_spawn(
      io,
      call_async(router, "PATCH", "/api/config/web", json_type(cookie(id)), https_change.dump()),
      asio::use_future);
  // Returns once both coroutines have ended, so the get() calls below do not wait.
  io.run();
  std::vector<Json> replies{first.get().json(), second.get().json()};
  const auto web = state->config->get_app_config()->web;
  EXPECT_NE(web.http_port, web.https_port);
  const std::string clash =
      "Bad request: HTTP and HTTPS cannot share port 9000: choose another port for one of them";
  // Either request may be the refused one, but it has to be exactly one. The default text covers a
  // reply without a message, which is what a successful change may give.
  auto refused = std::ranges::count_if(
      replies, [&](const Json& r) { return r.value("message", std::string{}) == clash; });
  EXPECT_EQ(refused, 1) << replies[0] << replies[1];
}

TEST_F(HandlersTest, HidUpdateRefusedBeforeAnythingIsStored) {
  set_up();
  auto id = login();
  auto before = *state->config->get_app_config();
  struct Case {
    Headers headers;
    std::string body;
    unsigned status;
    std::string message;
  };
  // One character above the maximum of 126.
  std::string long_name(127, 'm');
  // Bodies that cannot be decoded are answered with 415, 400 or 422, and only the status is
  // checked for them. Values that decode but are not allowed give 200 with a message, which is
  // compared in full.
  for (const auto& c : std::vector<Case>{
           {cookie(id), R"({"ch9329_baudrate":9600})", 415, ""},
           {json_type(cookie(id)), "[", 400, ""},
           {json_type(cookie(id)), R"({"backend":"usb"})", 422, ""},
           {json_type(cookie(id)), R"({"ch9329_baudrate":4800})", 200,
            "Bad request: Invalid baudrate: must be 9600, 19200, 38400, 57600, or 115200"},
           {json_type(cookie(id)), R"({"otg_descriptor":{"manufacturer":")" + long_name + R"("}})", 200,
            "Bad request: Manufacturer string too long (max 126 chars)"},
           // Virtual media is on: four functions, the LEDs and the storage need seven endpoints.
           {json_type(cookie(id)),
            R"({"backend":"otg","otg_profile":"full","otg_keyboard_leds":true})", 200,
            "Bad request: OTG selection requires 7 endpoints, but the configured limit is 6: "
            "turn off virtual media, the keyboard LEDs or a function (media keys), or choose a "
            "larger endpoint budget"},
       }) {
    auto r = call("PATCH", "/api/config/hid", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.json()["message"], c.message);
    }
  }
  // After all refusals both the whole stored configuration and the area's own answer must be what
  // they were before the first case.
  EXPECT_EQ(*state->config->get_app_config(), before);
  EXPECT_EQ(call("GET", "/api/config/hid", cookie(id)).body, config::to_json(before.hid));
}

// The stream section's encoder choice against what a board's detection found.
TEST(EncoderChoice, ABackendTheRegistryLacksIsRefusedWithWhatTheBoardHas) {
  using config::EncoderType;
  using HF = hwcodec::HwCodecFormat;
  using Found = std::vector<hwcodec::EncoderCandidate>;
  const std::chrono::milliseconds limit{1000};
  // The detection function is passed in, so a board can be imitated by the list it returns:
  // nothing here, and the two rkmpp encoders for the second registry.
  auto software_only = video::codec::EncoderRegistry::detect([] { return Found{}; }, limit);
  auto rockchip = video::codec::EncoderRegistry::detect(
      [] {
        return Found{{"h264_rkmpp", HF::H264, 3}, {"hevc_rkmpp", HF::H265, 3}};
      },
      limit);
  struct Case {
    const video::codec::EncoderRegistry* registry;
    EncoderType choice;
    std::optional<std::string> problem;
  };
  // auto and software are accepted even where the detection found nothing. A refusal lists what
  // the given registry has, so rkmpp appears only in the message for the second board.
  const Case cases[] = {
      {&software_only, EncoderType::auto_, std::nullopt},
      {&software_only, EncoderType::software, std::nullopt},
      {&software_only, EncoderType::vaapi,
       "Invalid encoder: vaapi is not available on this board (available: auto, software)"},
      {&rockchip, EncoderType::rkmpp, std::nullopt},
      {&rockchip, EncoderType::v4l2m2m,
       "Invalid encoder: v4l2m2m is not available on this board (available: auto, software, "
       "rkmpp)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handlers::encoder_choice_problem(*c.registry, c.choice), c.problem)
        << config::to_text(c.choice);
}

TEST(VideoFormat, OnlyNamesOfPixelFormatsAreFormats) {
  // Case does not matter, and aliases such as mjpg, I420, yv12 and GRAY are accepted although the
  // refusal text does not list them.
  for (auto text : {"MJPEG", "mjpg", "Yuyv", "nv12", "I420", "yv12", "GRAY", "BGR24"})
    EXPECT_EQ(handlers::video_format_problem(text), std::nullopt) << text;
  // H264 is refused although it names a video format. Nothing is trimmed either: a leading blank
  // or a trailing newline makes a valid name invalid.
  for (auto text : {"NOPE", "H264", "", " MJPEG", "MJPEG\n"})
    EXPECT_EQ(handlers::video_format_problem(text),
              "Invalid format: must be one of MJPEG, JPEG, YUYV, YVYU, UYVY, NV12, NV21, NV16, "
              "NV24, YUV420, YVU420, RGB565, RGB24, BGR24, GREY")
        << text;
}

}  // namespace
}  // namespace tessery::web
