#pragma once

#include "app_state.hpp"
#include "web/routes.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tessery::web::handlers {

/// POST /api/auth/login, POST /api/auth/logout, GET /api/auth/check.
void register_auth_routes(Routes& routes, std::shared_ptr<AppState> state);

/// The answer to a password check refused because too many attempts from its address wait
/// already: nothing was checked, so it must not read as a wrong password.
Response too_many_attempts();

/// Adds to `response` a fresh proof that the user logged in with the password whose hash has
/// `stamp`, when proofs are kept.
void add_login_proof(const AppState& state, Response& response, std::string_view user_id,
                     std::uint64_t stamp);

/// The `Set-Cookie` value of a login.
std::string session_cookie(std::string_view session_id, std::uint32_t max_age_secs);
/// The `Set-Cookie` value of a logout: empty, expired a year before `now`.
std::string removal_cookie(std::chrono::system_clock::time_point now);

}  // namespace tessery::web::handlers
