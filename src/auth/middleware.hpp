#pragma once

#include "auth/credential_watch.hpp"
#include "auth/session_store.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tessery::auth {

inline constexpr std::string_view kSessionCookie = "tessery_session";

inline constexpr std::string_view kNotAuthenticated = "Not authenticated";
inline constexpr std::string_view kLoggedInElsewhere = "Logged in elsewhere";
inline constexpr std::string_view kSessionExpired = "Session expired";
inline constexpr std::string_view kPasswordChanged = "Password changed";

/// The refusal for a session the store no longer has: why it was ended, else expired.
std::string_view ended_session_text(std::optional<Revocation> why);

/// "/api/health" -> "/health", "/api" -> "", "/api/" -> "/"; any other path unchanged.
std::string_view strip_api_prefix(std::string_view path);

/// Whether an API path (prefix already removed) passes without a session.
bool is_public_path(std::string_view path, bool initialized);

/// The value of the first `tessery_session` cookie in the given "cookie" header values.
std::optional<std::string> get_session_cookie(std::span<const std::string_view> cookie_headers);

/// The id of a "Bearer <id>" authorization value; nothing for another scheme, another letter
/// case of the scheme or a byte outside tab and 0x20-0x7E.
std::optional<std::string> bearer_token(std::string_view authorization);

/// What the middleware decided: pass without a session, pass with one, or refuse with 401 and
/// one of the texts above.
struct Public {};
struct Refused {
  std::string_view message;
};
using AuthDecision = std::variant<Public, Session, Refused>;

/// What the middleware reads of the shared state.
struct AuthContext {
  SessionStore sessions;
  std::shared_ptr<const RevokedSessions> revoked;
  /// The current `initialized` member of the configuration, read for every request.
  std::function<bool()> initialized;
  /// When set, a request waits for the check of a database change seen just before it, so a
  /// password changed by another process already counts.
  std::shared_ptr<const CredentialWatch> credentials = {};
};

/// The decision for one API request. `path` is the request path without the query; `context`
/// must outlive the awaited call.
asio::awaitable<AuthDecision> authenticate(const AuthContext& context, std::string path,
                                           std::optional<std::string> session_cookie,
                                           std::optional<std::string> authorization);

}  // namespace tessery::auth
