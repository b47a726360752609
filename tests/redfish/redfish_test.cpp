/*
 * Covers the Redfish interface at two levels: first the plain functions for error bodies, Basic
 * credentials and the guard, then the routes through a complete router. Router tests send requests
 * in process: call() builds a web::Request, hands it to the router and waits for the response,
 * with no socket involved. The router and the tests share one AppState, so a session or controller
 * placed there is seen by the next request. The state starts out not initialized, and a test calls
 * set_up() before it expects more than the version document.
 */
#include "redfish/routes/mod.hpp"

#include "redfish/auth.hpp"
#include "redfish/error.hpp"

#include "atx/controller.hpp"
#include "config/store.hpp"
#include "support/app_state.hpp"
#include "support/async.hpp"
#include "support/database.hpp"
#include "support/string_body.hpp"
#include "support/temp_dir.hpp"
#include "utils/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessery::redfish {
namespace {

using test::run_async;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(RedfishErrorBody, WritesExtendedInformationOnlyWhenThereIsSome) {
  // An empty list leaves "@Message.ExtendedInfo" out altogether instead of writing an empty array.
  // The comparison is on text, so the order of the keys counts as well.
  EXPECT_EQ(redfish_error_body({"C", "M", {}}), R"({"error":{"code":"C","message":"M"}})");
  RedfishError two{
      "C", "say \"hi\"\\\n", {{"t1", "i1", "m1", "s1", "r1"}, {"t2", "i2", "m2", "s2", "r2"}}};
  EXPECT_EQ(
      redfish_error_body(two),
      R"({"error":{"code":"C","message":"say \"hi\"\\\n","@Message.ExtendedInfo":[)"
      R"({"@odata.type":"t1","MessageId":"i1","Message":"m1","Severity":"s1","Resolution":"r1"},)"
      R"({"@odata.type":"t2","MessageId":"i2","Message":"m2","Severity":"s2","Resolution":"r2"}]}})");
  auto response = redfish_error_response(invalid_credentials_error(), 401);
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(response.header("content-type"), "application/json");
}

// The split is at the first colon, so "admin:a:b:" gives the password "a:b:". An empty password is
// accepted, an empty user name is not. Anything malformed gives nullopt and no partial result.
TEST(RedfishBasicCredentials, DecodesOnlyStrictBase64OfUserColonPassword) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Pair expected;
  };
  // The padding row takes the 16 characters of the first row, already a multiple of four, and adds
  // one "=", which a lenient decoder would let through.
  const Case cases[] = {
      {"YWUkaM59x0YpbvG0", Pair{{"admin", "secret"}}},  // admin:secret
      {"YWRtaW46YTpiOg==", Pair{{"admin", "a:b:"}}},    // admin:a:b:
      {"YWRtaW46", Pair{{"admin", ""}}},                // admin:
      {"OnNlY3JldA==", std::nullopt},                   // :secret
      {"YWRtaW4=", std::nullopt},                       // admin (no colon)
      {"YWUkaM59x0YpbvG0=", std::nullopt},              // bad padding
      {"YWRtaW46c2Vj cmV0", std::nullopt},              // a blank inside
      {"/w==", std::nullopt},                           // 0xFF: not UTF-8
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_basic_credentials(c.text), c.expected) << c.text;
}

// is_exempt() sees paths without the "/redfish" prefix that the router tests send. An exempt
// request needs no credentials, so a path added here becomes open to everyone.
TEST(RedfishGuard, ExemptsTheEntryDocumentsAndSessionCreationOnly) {
  using web::Method;
  // The entry documents are exempt whatever the method; the guard leaves it to later steps to
  // refuse a method that a path lacks.
  for (auto path : {"/", "/v1", "/v1/", "/v1/odata", "/v1/$metadata", "/v1/$metadata#x"})
    for (auto method : {Method::get, Method::post, Method::delete_})
      EXPECT_TRUE(is_exempt(path, method)) << path;
  // Creating a session is how a client gets its token, so it cannot ask for one. Reading the same
  // collection, further down, is guarded.
  EXPECT_TRUE(is_exempt("/v1/SessionService/Sessions", Method::post));
  EXPECT_TRUE(is_exempt("/v1/SessionService/Sessions/Members", Method::post));
  // Matching is exact: a trailing slash, another case or an empty path is not exempt.
  for (auto path : {"/v1/odata/", "/V1/", "/v1/Systems", "", "/v1/SessionService/Sessions/"})
    EXPECT_FALSE(is_exempt(path, Method::get)) << path;
  EXPECT_FALSE(is_exempt("/v1/SessionService/Sessions", Method::get));
}

// The order of the members matters. build() reads state, which needs the directory, so they are
// initialized in that order and destroyed in reverse, and the directory outlives the state that
// uses it.
class RedfishRouterTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<AppState> state = test::make_app_state(dir.path());
  std::shared_ptr<const web::Router> router = build();

  std::shared_ptr<const web::Router> build() {
    web::Routes routes;
    register_redfish_routes(routes, state);
    // The router gets the session store and the revocation list of this same state, which is why a
    // session made by token() is accepted without a login request.
    return web::Router::build(std::move(routes), {.auth = {state->sessions, state->revoked_sessions,
                                                           [] { return true; }}});
  }

  // Static and with parameters by value, so that all the coroutine works on lives in its own
  // frame.
  static asio::awaitable<web::Response> call_async(std::shared_ptr<const web::Router> router,
                                                   std::string method, std::string target,
                                                   Headers headers, std::string body) {
    // The request keeps a pointer to this source. It stays valid because the source is a local of
    // the coroutine, which waits for handle() to finish.
    test::StringSource source{std::move(body)};
    web::Request request;
    // Copied and not moved, since the next line still parses the text.
    request.method_text = method;
    request.method = web::parse_method(method);
    request.target = std::move(target);
    request.headers = std::move(headers);
    request.body_stream = web::BodyStream{&source};
    co_return co_await router->handle(std::move(request));
  }
  web::Response call(std::string method, std::string target, Headers headers = {},
                     std::string body = {}) {
    return run_async(call_async(router, std::move(method), std::move(target), std::move(headers),
                                std::move(body)));
  }
  // Marks the device as initialized; without it requests other than GET /redfish are answered with
  // 503.
  void set_up() {
    ASSERT_TRUE(run_async(
        state->config->update_app_config([](config::AppConfig& c) { c.initialized = true; })));
  }
  // Each call creates a new session for the same user, so the tokens used in one test are
  // independent of each other.
  std::string token() { return run_async(state->sessions.create_auth_session("u1"))->id; }

  // Counts the headers instead of reading one, because a lookup by name would not show that two
  // layers had both added it. Tests expect exactly one, on errors too.
  static std::size_t odata_headers(const web::Response& r) {
    return std::ranges::count_if(r.headers,
                                 [](const auto& h) { return h.first == "odata-version"; });
  }
};

TEST_F(RedfishRouterTest, BeforeSetupOnlyTheVersionDocumentAnswers) {
  // "/redfish" and "/redfish/" are told apart. openapi.yaml is a path the service lacks, and it
  // still gives 503 here and 404 only after setup, so the setup check comes before the routing
  // result.
  for (auto [target, status] :
       {std::pair{"/redfish", 200u}, std::pair{"/redfish/v1", 503u}, std::pair{"/redfish/", 503u},
        std::pair{"/redfish/v1/odata", 503u}, std::pair{"/redfish/v1/openapi.yaml", 503u}}) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_EQ(odata_headers(r), 1u) << target;
  }
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/redfish").body),
            (nlohmann::json{{"v1", "/redfish/v1/"}}));
}

TEST_F(RedfishRouterTest, TheGuardRunsBeforeTheMethodCheck) {
  set_up();
  // Without credentials the answer is 401 although DELETE is not allowed here either. Only a
  // caller who passed the guard gets 405 and the list of methods.
  EXPECT_EQ(call("DELETE", "/redfish/v1/Systems").status, 401u);
  auto refused = call("DELETE", "/redfish/v1/Systems", {{"x-auth-token", token()}});
  EXPECT_EQ(refused.status, 405u);
  EXPECT_EQ(refused.header("allow"), "GET, HEAD");
  EXPECT_EQ(odata_headers(refused), 1u);
  // The allowed methods depend on the resource: this collection also takes POST.
  auto sessions = call("PUT", "/redfish/v1/SessionService/Sessions", {{"x-auth-token", token()}});
  EXPECT_EQ(sessions.header("allow"), "GET, HEAD, POST");
  auto head = call("HEAD", "/redfish/v1/Chassis", {{"x-auth-token", token()}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(odata_headers(head), 1u);
}

TEST_F(RedfishRouterTest, ATokenOfARevokedSessionIsRefusedEvenWithGoodBasicCredentials) {
  set_up();
  auto id = token();
  EXPECT_EQ(call("GET", "/redfish/v1/Chassis", {{"x-auth-token", id}}).status, 200u);
  // Only the revocation list is changed; the test does not remove the session from the store. The
  // refusal therefore has to come from looking at that list.
  run_async(state->revoked_sessions->remember_revoked_sessions({id}));
  auto r = call("GET", "/redfish/v1/Chassis",
                {{"x-auth-token", id}, {"authorization", "Basic YWUkaM59x0YpbvG0"}});
  EXPECT_EQ(r.status, 401u);
  // The expected body is the one for invalid credentials, so the request is not treated as one
  // that carried none, unlike the next case.
  EXPECT_EQ(r.body, redfish_error_body(invalid_credentials_error()));
  // A value that is not header text is ignored, so the missing-credentials body answers.
  auto odd = call("GET", "/redfish/v1/Chassis", {{"x-auth-token", "a\x01"}});
  EXPECT_NE(odd.body.find("Authentication is required"), std::string::npos);
}

TEST_F(RedfishRouterTest, ActionsWithoutTheirControllerAnswerServiceUnavailable) {
  set_up();
  // The test state has neither an ATX nor an MSD controller. The same headers serve the POST and
  // the GET requests.
  Headers json{{"x-auth-token", token()}, {"content-type", "application/json"}};
  const std::pair<const char*, const char*> cases[] = {
      {"/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", "ATX power control not available"},
      {"/redfish/v1/Managers/1/VirtualMedia/1/Actions/VirtualMedia.InsertMedia",
       "MSD not available"},
      {"/redfish/v1/Managers/1/VirtualMedia/1/Actions/VirtualMedia.EjectMedia",
       "MSD not available"},
  };
  for (auto [target, message] : cases) {
    // One body serves all three actions. "Nmi" gives 406 once an ATX controller exists, as the
    // next test shows, so 503 here means that the controller is looked for first.
    auto r = call("POST", target, json, R"({"ResetType":"Nmi","Image":"x"})");
    EXPECT_EQ(r.status, 503u) << target;
    EXPECT_EQ(r.body, redfish_error_body({"Base.1.18.ServiceUnavailable", message, {}})) << target;
  }
  // Without a controller the media reads as not inserted and the power state as unknown.
  auto media = call("GET", "/redfish/v1/Managers/1/VirtualMedia/1", json);
  EXPECT_NE(media.body.find(R"("Inserted":false)"), std::string::npos);
  auto chassis = call("GET", "/redfish/v1/Chassis/1", json);
  EXPECT_NE(chassis.body.find(R"("PowerState":"Unknown")"), std::string::npos);
}

TEST_F(RedfishRouterTest, AResetWhoseButtonIsNotSetUpIsAnActionNotSupportedHere) {
  set_up();
  // The pool is local while state belongs to the fixture and outlives it. That is why the test
  // shuts the controller down and empties the slot before it returns.
  utils::BlockingPool pool;
  state->atx = std::make_shared<atx::AtxSlot>();
  state->atx->env.blocking = &pool;
  // ATX switched off: the controller is there, without buttons.
  auto controller = std::make_shared<atx::AtxController>(config::AtxConfig{}, state->atx->env);
  // The controller is initialized before it is put in the slot, so that no request can find it
  // half ready.
  run_async(controller->init());
  // write() gives exclusive access until the end of the statement. Capturing by reference works
  // here because run_async() waits, which keeps the lambda alive until the coroutine is done.
  run_async(
      [&]() -> asio::awaitable<void> { *co_await state->atx->controller.write() = controller; }());
  Headers json{{"x-auth-token", token()}, {"content-type", "application/json"}};
  struct Case {
    const char* body;
    unsigned status;
    const char* code;
  };
  // An empty body is not an error of its own: it is taken as a reset request and fails for want of
  // a button like the others. "Nmi" shares their code but has status 406, as no setup of the
  // buttons would provide it.
  const Case cases[] = {
      {"{}", 400, "Base.1.18.ActionNotSupported"},
      {R"({"ResetType":"ForceOff"})", 400, "Base.1.18.ActionNotSupported"},
      {R"({"ResetType":"GracefulRestart"})", 400, "Base.1.18.ActionNotSupported"},
      {R"({"ResetType":"Nmi"})", 406, "Base.1.18.ActionNotSupported"},
  };
  for (auto [body, status, code] : cases) {
    auto r = call("POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", json, body);
    EXPECT_EQ(r.status, status) << body;
    auto error = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(error["code"], code) << body;
    // The extended information is only compared for the 400 answers.
    if (status == 400) {
      EXPECT_EQ(error["@Message.ExtendedInfo"][0]["MessageId"], code) << body;
    }
  }
  run_async(controller->shutdown());
  // The pool goes first: nothing may reach it after.
  run_async(
      [&]() -> asio::awaitable<void> { *co_await state->atx->controller.write() = nullptr; }());
}

TEST_F(RedfishRouterTest, PathsTheServiceLacksAnswerARedfishNotFound) {
  set_up();
  // Two of these lie below resources that exist and one differs from a real path by its trailing
  // slash alone.
  for (auto target : {"/redfish/v1/openapi.yaml", "/redfish/v1/Systems/1/Bios",
                      "/redfish/v1/Systems/", "/redfish/v1/Managers/1/LogServices/Log1"}) {
    EXPECT_EQ(call("GET", target).status, 401u) << target << ": the guard comes first";
    // An unknown path gives 404 for every method tried, never 405, and the body is always the
    // Redfish one.
    for (auto method : {"GET", "POST", "DELETE"}) {
      auto r = call(method, target, {{"x-auth-token", token()}});
      EXPECT_EQ(r.status, 404u) << method << " " << target;
      EXPECT_EQ(r.body, resource_not_found().body) << target;
      EXPECT_EQ(odata_headers(r), 1u) << target;
    }
  }
}

TEST_F(RedfishRouterTest, HeadersTheStandardAsksOfEveryAnswer) {
  set_up();
  auto refused = call("GET", "/redfish/v1/Systems");
  EXPECT_EQ(refused.status, 401u);
  // A 401 has to name a scheme the client can use, which HTTP requires in this header.
  EXPECT_EQ(refused.header("www-authenticate"), "Basic realm=\"Redfish\"");

  auto read = call("GET", "/redfish/v1/SessionService/Sessions", {{"x-auth-token", token()}});
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.header("allow"), "GET, HEAD, POST");
  EXPECT_EQ(read.header("link"), "</redfish/v1/$metadata>; rel=describedby");
  EXPECT_TRUE(read.header("cache-control"));
  // Only OData 4.0 is spoken; the version is checked before anything else.
  for (auto target : {"/redfish/v1/", "/redfish/v1/Systems"}) {
    auto r = call("GET", target, {{"odata-version", "4.01"}});
    EXPECT_EQ(r.status, 412u) << target;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["code"], "Base.1.18.PreconditionFailed");
  }
  EXPECT_EQ(call("GET", "/redfish/v1/", {{"odata-version", "4.0"}}).status, 200u);
}

TEST_F(RedfishRouterTest, QueriesAreHonouredOrRefusedNeverIgnored) {
  set_up();
  Headers auth{{"x-auth-token", token()}};
  // The unfiltered answer, kept to show that an unreserved name changes nothing in the body.
  auto plain = call("GET", "/redfish/v1/Systems", auth);
  // 501 stands for parameters that are known but not implemented, 400 for misuse. "%24filter" is
  // decoded to "$filter" before it is judged, "%zz" is no valid escape, "only" takes no value, and
  // it has no meaning on a single resource such as Systems/1.
  const std::pair<const char*, unsigned> refused[] = {
      {"/redfish/v1/?$expand=*", 501},          {"/redfish/v1/Systems?$select=Id", 501},
      {"/redfish/v1/Systems?%24filter=x", 501}, {"/redfish/v1/Systems?$top=1", 501},
      {"/redfish/v1/Systems?only=1", 400},      {"/redfish/v1/Systems?%zz=1", 400},
      {"/redfish/v1/Systems/1?only", 400},
  };
  for (auto [target, status] : refused) {
    auto r = call("GET", target, auth);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_TRUE(nlohmann::json::parse(r.body).contains("error")) << target;
  }
  // A name the standard does not reserve is ignored.
  EXPECT_EQ(call("GET", "/redfish/v1/Systems?page=2", auth).body, plain.body);
  // A collection of one member answers with the member; one of none answers as it is.
  auto only = call("GET", "/redfish/v1/Systems?only", auth);
  EXPECT_EQ(only.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(only.body)["@odata.id"], "/redfish/v1/Systems/1");
  // The session behind the token is not listed in this collection, so it serves as the collection
  // without members.
  auto sessions = call("GET", "/redfish/v1/SessionService/Sessions?only", auth);
  EXPECT_EQ(nlohmann::json::parse(sessions.body)["Members"], nlohmann::json::array());
}

TEST_F(RedfishRouterTest, TheSystemEtagFollowsItsContentAndGuardsPatch) {
  set_up();
  Headers auth{{"x-auth-token", token()}};
  // Reads the system and returns its etag with the "Boot" object. The etag is sent both as a
  // header and inside the body, and each read checks that the two agree. It is copied into a
  // string, as the response ends with the lambda.
  auto etag_of = [&] {
    auto r = call("GET", "/redfish/v1/Systems/1", auth);
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(r.header("etag"), body["@odata.etag"].get<std::string>());
    return std::pair{std::string{r.header("etag").value_or("")}, body["Boot"]};
  };
  auto [first, boot] = etag_of();
  EXPECT_EQ(etag_of().first, first) << "the same content, the same etag";
  EXPECT_EQ(boot["BootSourceOverrideEnabled"], "Disabled");

  // Adds the content type and token to the given headers. Without an if-match header the change is
  // not tied to an etag.
  auto patch = [&](std::string body, Headers extra = {}) {
    extra.emplace_back("content-type", "application/json");
    extra.insert(extra.end(), auth.begin(), auth.end());
    return call("PATCH", "/redfish/v1/Systems/1", extra, std::move(body));
  };
  struct Refused {
    const char* body;
    unsigned status;
    const char* code;
  };
  // A wrong type gives 422, a wrong value or name 400. Values are matched with their case, so
  // "uefi" is refused. Annotations such as "@odata.id" are skipped, and a body with nothing else
  // is a NoOperation. A valid change next to an unknown property is refused as a whole, as the row
  // with "Pxe" and "Oem" shows.
  const Refused refused[] = {
      {R"({"AssetTag":"rack-4"})", 400, "Base.1.18.PropertyNotWritable"},
      {R"({"Boot":{"BootSourceOverrideTarget@Redfish.AllowableValues":[],"Oem":{}}})", 400,
       "Base.1.18.PropertyUnknown"},
      {R"({"HostName":"pc"})", 400, "Base.1.18.PropertyUnknown"},
      {R"({"Boot":{"BootNext":"0001"}})", 400, "Base.1.18.PropertyUnknown"},
      {R"({"Boot":{"BootSourceOverrideTarget":"Pxe"},"Oem":{}})", 400, "Base.1.18.PropertyUnknown"},
      {"{}", 400, "Base.1.18.NoOperation"},
      {R"({"Boot":null})", 400, "Base.1.18.NoOperation"},
      {R"({"@odata.id":"/redfish/v1/Systems/1","Boot@Redfish.AllowableValues":[]})", 400,
       "Base.1.18.NoOperation"},
      {R"({"@odata.id":"/redfish/v1/Systems/1","AssetTag":"rack-4"})", 400,
       "Base.1.18.PropertyNotWritable"},
      {R"({"Boot":{"BootSourceOverrideTarget":"Nowhere"}})", 400,
       "Base.1.18.PropertyValueNotInList"},
      {R"({"Boot":{"BootSourceOverrideTarget":"UefiBootNext"}})", 400,
       "Base.1.18.PropertyValueNotInList"},
      {R"({"Boot":{"BootSourceOverrideEnabled":"Always"}})", 400,
       "Base.1.18.PropertyValueNotInList"},
      {R"({"Boot":{"BootSourceOverrideMode":"uefi"}})", 400, "Base.1.18.PropertyValueNotInList"},
      {R"({"Boot":"Pxe"})", 422, "Base.1.18.PropertyValueTypeError"},
      {R"({"Boot":{"BootSourceOverrideTarget":1}})", 422, "Base.1.18.PropertyValueTypeError"},
      {R"({"Boot":{"BootSourceOverrideEnabled":["Once"]}})", 422,
       "Base.1.18.PropertyValueTypeError"},
  };
  for (auto [body, status, code] : refused) {
    auto r = patch(body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(r.header("content-type"), "application/json") << body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["code"], code) << body;
  }
  // One comparison after the loop is enough, since a change by any of the rows would show in the
  // etag.
  EXPECT_EQ(etag_of().first, first) << "a refused PATCH changes nothing";
  // The message quotes the offending value and the name of the property, here the number 1 as '1'.
  EXPECT_EQ(nlohmann::json::parse(patch(R"({"Boot":{"BootSourceOverrideTarget":1}})").body),
            nlohmann::json::parse(R"({"error":{"code":"Base.1.18.PropertyValueTypeError",
              "message":"The value '1' for the property BootSourceOverrideTarget is not a type that the property can accept"}})"));
  // What the GET advertises has to agree with what PATCH takes: "UefiBootNext" was refused above
  // and is absent here, while "Pxe" is listed and accepted below.
  const auto allowed = boot["BootSourceOverrideTarget@Redfish.AllowableValues"];
  EXPECT_EQ(std::ranges::count(allowed, "UefiBootNext"), 0) << "the system has no BootNext";
  EXPECT_EQ(std::ranges::count(allowed, "Pxe"), 1);

  // The value sent is allowed, so only the etag can be the cause of the 412.
  auto stale = patch(R"({"Boot":{"BootSourceOverrideTarget":"Pxe"}})", {{"if-match", "W/\"1\""}});
  EXPECT_EQ(stale.status, 412u);
  auto done =
      patch(R"({"Boot":{"BootSourceOverrideTarget":"Pxe","BootSourceOverrideEnabled":"Once"}})",
            {{"if-match", first}});
  EXPECT_EQ(done.status, 200u);
  auto [second, read_back] = etag_of();
  EXPECT_NE(second, first);
  // The PATCH answer already carries the new etag, so a client can make its next change without
  // reading again.
  EXPECT_EQ(done.header("etag"), second);
  EXPECT_EQ(read_back["BootSourceOverrideTarget"], "Pxe");
  EXPECT_EQ(read_back["BootSourceOverrideEnabled"], "Once");
  // This protects against lost updates: of two clients that both read the first etag, the one that
  // writes second is refused and has to read again.
  EXPECT_EQ(patch(R"({"Boot":{"BootSourceOverrideTarget":"Hdd"}})", {{"if-match", first}}).status,
            412u)
      << "the etag read before the change is stale";

  // The GET's "Boot" sent back as it is, allowable values and all: it writes what it reads.
  auto sent_back = read_back;
  // One value changes and the rest goes back as read. The annotation with the allowable values has
  // to be tolerated, or a client could not return the object it was given.
  sent_back["BootSourceOverrideTarget"] = "Cd";
  auto taken = patch(nlohmann::json{{"Boot", sent_back}}.dump(), {{"if-match", second}});
  EXPECT_EQ(taken.status, 200u) << taken.body;
  // The whole object is compared, so "Once" and the allowable values must have come through the
  // change as they were.
  EXPECT_EQ(etag_of().second, sent_back);
}

}  // namespace
}  // namespace tessery::redfish
