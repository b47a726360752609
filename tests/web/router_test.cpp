/*
 * Sends in-memory requests through a fully built Router, with no socket, and checks the replies.
 * The handlers echo the path, parameters, body size and user they were given, so one string shows
 * which route ran and what the layers did before it. The fixture creates a session for "alice" and
 * a route table with overlapping patterns, which most of the tests share. Between them they cover
 * matching, 405 answers, CORS, sessions, error bodies, the body limit and clashing routes.
 */
#include "web/routes.hpp"

#include "web/error_response.hpp"

#include "support/async.hpp"
#include "support/string_body.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tessery::web {
namespace {

using test::run_async;

using test::StringSource;

struct Reply {
  unsigned status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "<none>";
  }
};

Reply call(const Router& router, std::string method, std::string target,
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  StringSource source{std::move(body), 7000};
  Request request;
  request.method_text = method;
  request.method = parse_method(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  // The body is offered as a stream, leaving the router to decide whether to buffer it. The stream
  // points at a local, so the request must be finished before this function returns; run_async
  // hands back the completed response.
  request.body_stream = BodyStream{&source};
  auto response = run_async(router.handle(std::move(request)));
  return {response.status, response.body, response.headers};
}

// Answers with what the handler saw, so a test can tell which route ran.
Handler named(std::string name) {
  // The outer lambda is not a coroutine. It passes the name by value to an inner one without
  // captures, because parameters are kept in the coroutine frame while captures stay in the lambda
  // object, which could be gone when the coroutine resumes.
  return [name](Request r) -> asio::awaitable<Result<Response>> {
    return [](std::string name, Request r) -> asio::awaitable<Result<Response>> {
      std::string text = name + " path=" + r.path;
      for (const auto& [k, v] : r.params) text += " " + k + "=" + v;
      // Added only for a buffered body, so a reply without "body=" means the handler saw an empty
      // r.body.
      if (!r.body.empty()) text += " body=" + std::to_string(r.body.size());
      if (r.session) text += " user=" + r.session->user_id;
      co_return Response::text(200, text);
    }(name, std::move(r));
  };
}

class RouterTest : public ::testing::Test {
protected:
  auth::SessionStore store{3600};
  std::shared_ptr<auth::RevokedSessions> revoked = std::make_shared<auth::RevokedSessions>();
  // Must stay below the store: members are initialised in declaration order, and this one already
  // uses it.
  std::string session_id = run_async(store.create_auth_session("alice"))->id;

  RouterLayers layers() { return {.auth = {store, revoked, [] { return true; }}}; }

  // Fixed segments, {id} and {*path} compete under the same prefixes. The order of registration
  // matters too: PATCH comes before GET on /api/config/video, and the allow header is expected in
  // that order.
  std::shared_ptr<const Router> router() {
    Routes routes;
    routes.get("/api/health", named("health"));
    routes.get("/api/config", named("config"));
    routes.patch("/api/config/video", named("patch_video"));
    routes.get("/api/config/video", named("get_video"));
    routes.get("/api/extensions/{id}", named("get_extension"));
    routes.get("/api/extensions/{id}/logs", named("logs"));
    routes.patch("/api/extensions/ttyd/config", named("ttyd_config"));
    routes.post("/api/msd/images/download", named("download"));
    routes.get("/api/msd/images/{id}", named("image"));
    routes.get("/api/terminal/", named("terminal_index"));
    routes.get("/api/terminal/ws", named("terminal_ws"));
    routes.get("/api/terminal/{*path}", named("terminal_proxy"));
    routes.get("/api/msd/drive/files", named("list_files"));
    routes.get("/api/msd/drive/files/{*path}", named("download_file"));
    routes.post("/api/msd/images", named("upload"), {.body = BodyMode::stream});
    routes.get("/api/fail", [](Request) -> asio::awaitable<Result<Response>> {
      co_return fail(AppError::bad_request(""));
    });
    routes.any("/api/ws", named("event_ws"));
    routes.get("/redfish/v1", named("redfish"), {.scope = RouteScope::bare});
    routes.get("/", named("index"));
    // Takes any GET path that nothing else matches. An unknown path therefore ends here, and with
    // another method it gives 405 instead of 404.
    routes.get("/{*path}", named("static"));
    return Router::build(std::move(routes), layers());
  }
  std::vector<std::pair<std::string, std::string>> cookie() {
    return {{"cookie", "tessery_session=" + session_id}};
  }
};

TEST_F(RouterTest, MatchingPrecedenceAndParameters) {
  auto r = router();
  // Under /api the handler sees the path without that prefix, while static files see it whole.
  // Parameters are percent-decoded but the path is not: "b%20c.iso" becomes "b c.iso" only in the
  // parameter. For /api/extensions/ttyd/logs, the fixed "ttyd" segment leads only to config, so
  // matching has to return to {id}. Every request sends the cookie, yet the health, index and
  // static replies name no user.
  struct Case {
    const char* target;
    const char* expected;
  };
  for (auto [target, expected] : std::initializer_list<Case>{
           {"/api/health", "health path=/health"},
           {"/api/health/", "static path=/api/health/ path=api/health/"},
           {"/api/extensions/gostc", "get_extension path=/extensions/gostc id=gostc user=alice"},
           {"/api/extensions/ttyd/logs", "logs path=/extensions/ttyd/logs id=ttyd user=alice"},
           {"/api/terminal/ws", "terminal_ws path=/terminal/ws user=alice"},
           {"/api/terminal/", "terminal_index path=/terminal/ user=alice"},
           {"/api/terminal/css/x.css", "terminal_proxy path=/terminal/css/x.css path=css/x.css user=alice"},
           {"/api/msd/drive/files", "list_files path=/msd/drive/files user=alice"},
           {"/api/msd/drive/files/a/b%20c.iso", "download_file path=/msd/drive/files/a/b%20c.iso path=a/b c.iso user=alice"},
           {"/api/nothing", "static path=/api/nothing path=api/nothing"},
           {"/api", "static path=/api path=api"},
           {"/", "index path=/"},
           {"/assets/x.js?v=1", "static path=/assets/x.js path=assets/x.js"},
       }) {
    auto reply = call(*r, "GET", target, cookie());
    EXPECT_EQ(reply.status, 200u) << target;
    EXPECT_EQ(reply.body, expected) << target;
  }
}

TEST_F(RouterTest, MethodNotAllowedListsThePathsMethods) {
  auto r = router();
  // The path is chosen before the method. GET on /api/msd/images/download matches the fixed POST
  // route and gets 405; it does not fall through to GET on {id}. A GET route also lists HEAD.
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  for (auto [method, target, allow] : std::initializer_list<Case>{
           {"GET", "/api/msd/images/download", "POST"},
           {"GET", "/api/extensions/ttyd/config", "PATCH"},
           {"DELETE", "/api/config/video", "PATCH, GET, HEAD"},
           {"POST", "/api/nothing", "GET, HEAD"},
           {"DELETE", "/api/health", "GET, HEAD"},
           {"PUT", "/", "GET, HEAD"},
       }) {
    auto reply = call(*r, method, target, cookie());
    EXPECT_EQ(reply.status, 405u) << method << " " << target;
    EXPECT_EQ(reply.header("allow"), allow) << method << " " << target;
  }
  // A protected path checks the session before it answers 405.
  EXPECT_EQ(call(*r, "DELETE", "/api/config").status, 401u);
  // A route registered with any() takes POST as well, but still needs the session first.
  EXPECT_EQ(call(*r, "POST", "/api/ws").status, 401u);
  EXPECT_EQ(call(*r, "POST", "/api/ws", cookie()).body, "event_ws path=/ws user=alice");
}

TEST_F(RouterTest, CorsPreflightAndHeaders) {
  auto r = router();
  // Sent without a cookie to a protected path, and still answered with 200: the preflight has to
  // be handled before the session check.
  auto preflight = call(*r, "OPTIONS", "/api/config", {{"origin", "http://x"}, {"access-control-request-method", "PATCH"}});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
  EXPECT_EQ(preflight.header("vary"), "origin, access-control-request-method, access-control-request-headers");

  // The refusal also carries the CORS header, without which a browser would hide the 401 from a
  // script on another origin.
  auto refused = call(*r, "GET", "/api/config");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"success":false,"message":"Not authenticated"})");
  EXPECT_EQ(refused.body.size(), 47u);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
  EXPECT_EQ(refused.header("content-type"), "application/json");

  // The bare scope adds neither the session check nor CORS headers, and the path arrives
  // unchanged.
  auto redfish = call(*r, "GET", "/redfish/v1");
  EXPECT_EQ(redfish.body, "redfish path=/redfish/v1");
  EXPECT_EQ(redfish.header("access-control-allow-origin"), "<none>");
}

TEST_F(RouterTest, HandlerErrorsBecomeTheJsonForm) {
  auto r = router();
  // An error returned by a handler is sent with status 200; only the success field tells it from a
  // good answer.
  auto reply = call(*r, "GET", "/api/fail", cookie());
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"success":false,"message":"Bad request: "})");
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");

  // Quotes, backslashes and line breaks are escaped, while the UTF-8 letter passes through as it
  // is.
  auto escaped = error_json_response("a \"q\" \\ \n é");
  EXPECT_EQ(escaped.body, "{\"success\":false,\"message\":\"a \\\"q\\\" \\\\ \\n é\"}");
  auto hid = app_error_into_response(AppError::hid("otg", "busy", "E1"));
  // The raw string needs the x delimiter because the message holds a closing parenthesis followed
  // by a quote, which would end a plain one.
  EXPECT_EQ(hid.body, R"x({"success":false,"message":"HID error [otg]: busy (code: E1)"})x");
}

TEST_F(RouterTest, BodyLimitAppliesExceptOnStreamedRoutes) {
  auto r = router();
  // The limit is inclusive: 2097152 bytes, or 2 * 1024 * 1024, reach the handler and one more
  // gives 413.
  auto at_limit = call(*r, "PATCH", "/api/config/video", cookie(), std::string(kBodyLimit, 'x'));
  EXPECT_EQ(at_limit.body, "patch_video path=/config/video body=2097152 user=alice");
  auto over = call(*r, "PATCH", "/api/config/video", cookie(), std::string(kBodyLimit + 1, 'x'));
  EXPECT_EQ(over.status, 413u);
  // Without a session the middleware answers first.
  EXPECT_EQ(call(*r, "PATCH", "/api/config/video", {}, std::string(kBodyLimit + 1, 'x')).status, 401u);
  // The upload route reads the body itself: nothing is buffered for it.
  auto upload = call(*r, "POST", "/api/msd/images", cookie(), std::string(kBodyLimit * 2, 'x'));
  EXPECT_EQ(upload.body, "upload path=/msd/images user=alice");
}

TEST_F(RouterTest, ClashingRoutesAreRefusedAtBuild) {
  // Each of these repeats an earlier pattern. The name inside the braces does not tell routes
  // apart, so {name} clashes with {id} and {*rest} with {*path}. The exception is expected from
  // build(), not from get().
  for (auto second : {"/api/a/{id}", "/api/a/{name}", "/api/a/{*rest}"}) {
    Routes routes;
    routes.get("/api/a/{id}", named("a"));
    routes.get("/api/a/{*path}", named("b"));
    routes.get(second, named("c"));
    EXPECT_THROW(Router::build(std::move(routes), layers()), std::logic_error) << second;
  }
  // any() already covers GET, so adding GET for the same path is a clash too.
  Routes any_and_get;
  any_and_get.any("/api/x", named("a"));
  any_and_get.get("/api/x", named("b"));
  EXPECT_THROW(Router::build(std::move(any_and_get), layers()), std::logic_error);
}

}  // namespace
}  // namespace tessery::web
