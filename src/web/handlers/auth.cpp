#include "web/handlers/auth.hpp"

#include "auth/middleware.hpp"
#include "auth/user_store.hpp"
#include "utils/json_writer.hpp"
#include "web/error_response.hpp"
#include "web/handlers/json_body.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;

asio::awaitable<Result<std::optional<auth::User>>> current_user_of(StatePtr state) {
  if (state->credentials) return state->credentials->current_user();
  return auth::fetch_single_user(state->pool);
}

// The answer to a wrong password or a login whose client went. Not logged one by one: a crowd of
// guessers would fill the log; the login guard counts them and reports throttled.
Response quiet_failure(AppError error) {
  auto response = error_json_response(error.message());
  response.status = 200;
  return response;
}

Response wrong_login() { return quiet_failure(AppError::auth("Invalid username or password")); }

// The valid proof the request carries that this browser logged in before, or empty. Checked
// without Argon2, against the stored user as the credential watch holds it.
asio::awaitable<std::string> earlier_login_proof(StatePtr state, const Request& request) {
  if (!state->login_proof) co_return std::string{};
  auto token = request.cookie(auth::LoginProof::kCookie);
  if (!token) co_return std::string{};
  auto user = co_await current_user_of(state);
  if (!user || !*user) co_return std::string{};
  if (!state->login_proof->verify(*token, (*user)->id, auth::password_stamp((*user)->password_hash),
                                  std::chrono::system_clock::now()))
    co_return std::string{};
  co_return std::string{*token};
}

asio::awaitable<Result<Response>> login(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto username = required_string(*body, "username");
  if (!username) co_return username.error().response();
  auto password = required_string(*body, "password");
  if (!password) co_return password.error().response();

  auto config = state->config->get_app_config();
  if (!config->initialized) co_return fail(AppError::bad_request("System not initialized"));

  // Waits out this address's delay after failed logins; its other attempts wait behind this one.
  // A browser that proves an earlier login goes ahead of a crowd of guessers.
  auto proof = co_await earlier_login_proof(state, request);
  auto admitting = state->login_guard->begin(request.remote_address, auth::Credential::user,
                                             request.client_gone, std::move(proof));
  auto attempt = co_await std::move(admitting);
  if (!attempt) {
    if (attempt.error() == auth::LoginGuard::Refusal::busy) co_return too_many_attempts();
    co_return quiet_failure(AppError::auth("Login attempt cancelled"));  // nobody reads it
  }
  auto user = co_await auth::verify_user_password(state->pool, std::move(*username),
                                                  std::move(*password), state->blocking);
  if (!user) co_return fail(user.error());
  if (!*user) {
    attempt->failed();
    co_return wrong_login();
  }
  attempt->succeeded();

  // Under the single-session policy this ends and remembers the older sessions first.
  // The stamp of the hash just checked: a password change from here on ends this session.
  auto stamp = auth::password_stamp((*user)->password_hash);
  auto session = co_await state->login_sessions.start(
      (*user)->id, config->auth.single_user_allow_multiple_sessions, stamp);
  if (!session) co_return fail(session.error());

  auto response = api_response(true, std::nullopt);
  response.set_header("set-cookie", session_cookie(session->id, config->auth.session_timeout_secs));
  add_login_proof(*state, response, (*user)->id, stamp);
  co_return response;
}

asio::awaitable<Result<Response>> logout(StatePtr state, Request request) {
  auto cookie = request.cookie(auth::kSessionCookie);
  if (cookie) {
    auto deleted = co_await state->sessions.delete_session(*cookie);
    if (!deleted) co_return fail(deleted.error());
  }
  // A client that signed in with a bearer token has no cookie to drop: its session ends here,
  // or a "logged out" token would stay valid.
  if (request.session && request.session->id != cookie.value_or("")) {
    auto deleted = co_await state->sessions.delete_session(request.session->id);
    if (!deleted) co_return fail(deleted.error());
  }
  auto response = api_response(true, std::string{"Logged out"});
  if (cookie) response.set_header("set-cookie", removal_cookie(std::chrono::system_clock::now()));
  co_return response;
}

// Asked by the web UI on every page: the user is the watch's copy, not a database read. An
// authenticated request took the watch's changes in the middleware already.
asio::awaitable<Result<std::optional<auth::User>>> current_user(StatePtr state,
                                                                bool authenticated) {
  if (state->credentials) return state->credentials->current_user(authenticated);
  return auth::fetch_single_user(state->pool);
}

asio::awaitable<Result<Response>> check_auth(StatePtr state, Request request) {
  std::optional<std::string> name;
  auto user = co_await current_user(state, request.session.has_value());
  if (user && *user && request.session && (*user)->id == request.session->user_id)
    name = (*user)->username;
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("authenticated").value(true).key("user").value(name).end_object();
  co_return Response::json(std::move(out));
}

}  // namespace

void add_login_proof(const AppState& state, Response& response, std::string_view user_id,
                     std::uint64_t stamp) {
  if (!state.login_proof) return;
  response.headers.emplace_back("set-cookie",
                                auth::LoginProof::cookie(state.login_proof->issue(
                                    user_id, stamp, std::chrono::system_clock::now())));
}

Response too_many_attempts() {
  auto response = error_json_response("Too many login attempts, try again in a few seconds");
  response.status = 429;
  return response;
}

std::string session_cookie(std::string_view session_id, std::uint32_t max_age_secs) {
  return fmt::format("{}={}; HttpOnly; SameSite=Lax; Path=/; Max-Age={}", auth::kSessionCookie,
                     session_id, max_age_secs);
}

std::string removal_cookie(std::chrono::system_clock::time_point now) {
  auto expires = std::chrono::floor<std::chrono::seconds>(now - std::chrono::days{365});
  return fmt::format("{}=; Path=/; Max-Age=0; Expires={:%a, %d %b %Y %H:%M:%S} GMT",
                     auth::kSessionCookie, expires);
}

void register_auth_routes(Routes& routes, std::shared_ptr<AppState> state) {
  routes.post("/api/auth/login", [state](Request r) { return login(state, std::move(r)); });
  routes.post("/api/auth/logout", [state](Request r) { return logout(state, std::move(r)); });
  routes.get("/api/auth/check", [state](Request r) { return check_auth(state, std::move(r)); });
}

}  // namespace tessery::web::handlers
