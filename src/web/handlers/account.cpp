#include "web/handlers/account.hpp"

#include "auth/login_guard.hpp"
#include "auth/user_store.hpp"
#include "utils/log.hpp"
#include "web/error_response.hpp"
#include "web/handlers/auth.hpp"
#include "web/handlers/json_body.hpp"

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::account");
  return *logger;
}

// The user row behind the session, or the first failing check's error.
asio::awaitable<Result<auth::User>> session_user(db::DbPool pool, std::string session_user_id) {
  auto user = co_await auth::fetch_single_user(std::move(pool));
  if (!user) co_return fail(user.error());
  if (!*user) co_return fail(AppError::auth("User not found"));
  if ((*user)->id != session_user_id) co_return fail(AppError::auth("Invalid session"));
  co_return std::move(**user);
}

// Checked as a login is: guesses made with a stolen session slow down with the address's failed
// logins and count among them. The answer to give when the check was refused, or none.
asio::awaitable<Result<std::optional<Response>>> check_current_password(
    StatePtr state, std::string address, auth::LoginGuard::ClientGone client_gone,
    std::string username, std::string password) {
  auto admitting =
      state->login_guard->begin(std::move(address), auth::Credential::user, std::move(client_gone));
  auto attempt = co_await std::move(admitting);
  if (!attempt) {
    if (attempt.error() == auth::LoginGuard::Refusal::busy) co_return too_many_attempts();
    // Nobody reads the answer: not an error of the server.
    co_return error_json_response("Password check cancelled");
  }
  auto match = co_await auth::verify_user_password(state->pool, std::move(username),
                                                   std::move(password), state->blocking);
  if (!match) co_return fail(match.error());
  if (!*match) {
    attempt->failed();
    // The login guard counts wrong passwords and reports them throttled.
    co_return error_json_response(AppError::auth("Current password is incorrect").message());
  }
  attempt->succeeded();
  co_return std::nullopt;
}

asio::awaitable<Result<Response>> change_password(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto current = required_string(*body, "current_password");
  if (!current) co_return current.error().response();
  auto next = required_string(*body, "new_password");
  if (!next) co_return next.error().response();
  if (!request.session) co_return fail(AppError::auth("Invalid session"));

  auto user = co_await session_user(state->pool, request.session->user_id);
  if (!user) co_return fail(user.error());
  if (count_chars(*next) < 4)
    co_return fail(AppError::bad_request("Password must be at least 4 characters"));
  auto checking = check_current_password(state, request.remote_address, request.client_gone,
                                         user->username, *current);
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail(checked.error());
  if (*checked) co_return std::move(**checked);
  // Looks the row up again, hashes and writes in one job. The watch on the stored hash waits
  // until this session carries the new stamp, or it would end this session too.
  utils::AsyncMutex::Guard hold;
  if (state->credentials) {
    auto held = co_await state->credentials->hold();
    hold = std::move(held);
  }
  auto stored = co_await auth::replace_user_password(state->pool, user->id, *next);
  if (!stored) co_return fail(stored.error());
  auto stamp = auth::password_stamp(*stored);
  co_await state->sessions.restamp_session(request.session->id, stamp);
  hold.unlock();

  // A new password locks out whoever knew the old one: every other session of the user ends.
  std::optional<std::string> keep = request.session->id;
  auto ended =
      co_await state->sessions.end_stale_sessions(user->id, stamp, keep, state->revoked_sessions);
  log().info("Password changed for user ID: {}", user->id);
  if (ended > 0) log().info("Ended {} other sessions after the password change", ended);
  // The change ended every proof of the old password: this browser proves the new one.
  auto response = api_response(true, std::string{"Password changed successfully"});
  add_login_proof(*state, response, user->id, stamp);
  co_return response;
}

asio::awaitable<Result<Response>> change_username(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto username = required_string(*body, "username");
  if (!username) co_return username.error().response();
  auto current = required_string(*body, "current_password");
  if (!current) co_return current.error().response();
  if (!request.session) co_return fail(AppError::auth("Invalid session"));

  auto user = co_await session_user(state->pool, request.session->user_id);
  if (!user) co_return fail(user.error());
  if (auto problem = username_problem(*username)) co_return fail(AppError::bad_request(*problem));
  auto checking = check_current_password(state, request.remote_address, request.client_gone,
                                         user->username, *current);
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail(checked.error());
  if (*checked) co_return std::move(**checked);

  auto again = co_await auth::fetch_single_user(state->pool);
  if (!again) co_return fail(again.error());
  if (!*again) co_return fail(AppError::not_found("User not found"));
  if ((*again)->id != user->id) co_return fail(AppError::auth("Invalid session"));
  if ((*again)->username != *username) {
    auto stored = co_await auth::update_username(state->pool, user->id, *username);
    if (!stored) co_return fail(stored.error());
  }
  log().info("Username changed for user ID: {}", user->id);
  co_return api_response(true, std::string{"Username changed successfully"});
}

}  // namespace

void register_account_routes(Routes& routes, std::shared_ptr<AppState> state) {
  routes.post("/api/auth/password",
              [state](Request r) { return change_password(state, std::move(r)); });
  routes.post("/api/auth/username",
              [state](Request r) { return change_username(state, std::move(r)); });
}

}  // namespace tessery::web::handlers
