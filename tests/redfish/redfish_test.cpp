#include "redfish/routes/mod.hpp"

#include "redfish/auth.hpp"
#include "redfish/error.hpp"

#include "config/store.hpp"
#include "support/async.hpp"
#include "support/database.hpp"
#include "support/string_body.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tessery::redfish {
namespace {

using test::run_async;

std::shared_ptr<AppState> make_state(const std::filesystem::path& dir) {
  auto pool = *test::open_test_database(dir);
  auto store = config::new_config_holder(pool);
  EXPECT_TRUE(run_async(store->load_app_config()));
  auth::SessionStore sessions{3600};
  auto revoked = std::make_shared<auth::RevokedSessions>();
  return std::make_shared<AppState>(AppState{
      .data_dir = dir,
      .sessions = sessions,
      .revoked_sessions = revoked,
      .login_sessions = auth::LoginSessions{sessions, revoked},
      .pool = pool,
      .config = store,
  });
}

asio::awaitable<web::Response> call_async(std::shared_ptr<const web::Router> router,
                                          std::string method, std::string target) {
  test::StringSource source{""};
  web::Request request;
  request.method_text = method;
  request.method = web::parse_method(method);
  request.target = std::move(target);
  request.body_stream = web::BodyStream{&source};
  co_return co_await router->handle(std::move(request));
}

TEST(RedfishRouter, OuterRedirectAndNestedRoutesCarryTheHeader) {
  test::TempDir dir;
  auto state = make_state(dir.path());
  web::Routes routes;
  register_redfish_routes(routes, state);
  auto router = web::Router::build(
      std::move(routes), {.auth = {state->sessions, state->revoked_sessions, [] { return false; }}});
  for (auto [target, status] : {std::pair{"/redfish", 308u}, std::pair{"/redfish/v1", 503u}}) {
    auto r = run_async(call_async(router, "GET", target));
    EXPECT_EQ(r.status, status) << target;  // not set up: the guard refuses, the outer route not
    EXPECT_EQ(r.header("odata-version"), "4.0") << target;
  }
}

}  // namespace
}  // namespace tessery::redfish
