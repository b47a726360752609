/*
 * Decides whether one API request passes without a session, passes with one or is refused.
 * authenticate strips the prefix, tests the path against the public ones, picks an id from the
 * cookie or else the bearer value, and asks the session store for it. The revocation list is asked
 * only after the store has found no valid session, to choose the refusal text. The other functions
 * keep no state and work on views into the caller's strings.
 */
#include "auth/middleware.hpp"

namespace tessery::auth {

std::string_view strip_api_prefix(std::string_view path) {
  if (path.size() >= 4 && path.starts_with("/api")) return path.substr(4);
  return path;
}

bool is_public_path(std::string_view path, bool initialized) {
  if (path == "/" || path == "/setup" || path == "/health" || path == "/auth/login" ||
      path == "/setup/init")
    return true;
  // These two are open only until setup is done: "/devices" passes with initialized false and
  // needs a session with it true.
  return !initialized && (path == "/devices" || path == "/stream/codecs");
}

std::string_view ended_session_text(std::optional<Revocation> why) {
  if (!why) return kSessionExpired;
  switch (*why) {
    case Revocation::newer_login:
      return kLoggedInElsewhere;
    case Revocation::password_changed:
      return kPasswordChanged;
  }
  return kSessionExpired;
}

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> get_session_cookie(std::span<const std::string_view> cookie_headers) {
  for (auto header : cookie_headers) {
    while (!header.empty()) {
      auto end = header.find(';');
      auto pair = trim_ows(header.substr(0, end));
      // The header moves past this pair before the checks below, since their continue would
      // otherwise read the same pair again without end.
      header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_ows(pair.substr(0, eq)) != kSessionCookie) continue;
      auto value = trim_ows(pair.substr(eq + 1));
      // Needs two characters, so a value that is a lone quote is kept as it is; "abc" in quotes
      // becomes abc.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string{value};
    }
  }
  return std::nullopt;
}

std::optional<std::string> bearer_token(std::string_view authorization) {
  for (unsigned char c : authorization)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return std::nullopt;
  return std::string{authorization.substr(kScheme.size())};
}

asio::awaitable<AuthDecision> authenticate(const AuthContext& context, std::string path,
                                           std::optional<std::string> session_cookie,
                                           std::optional<std::string> authorization) {
  auto api_path = strip_api_prefix(path);
  // Without a callback the stricter answer holds: the setup-only paths need a session.
  bool initialized = context.initialized ? context.initialized() : true;
  if (is_public_path(api_path, initialized)) co_return Public{};

  std::optional<std::string> id = std::move(session_cookie);
  // A cookie wins even when its session has ended; the bearer value is read only when there is no
  // cookie.
  if (!id && authorization) id = bearer_token(*authorization);
  if (!id) co_return Refused{kNotAuthenticated};

  // Has to come before the look-up: a session that the awaited check ends must already be gone
  // when the store is asked.
  if (context.credentials) co_await context.credentials->settled();
  auto session = co_await context.sessions.get_valid_session(*id);
  if (session) co_return std::move(*session);
  std::optional<Revocation> why;
  // Without a revocation list the reason stays empty and the text is the one for expiry.
  if (context.revoked) why = co_await context.revoked->revocation_of(*id);
  co_return Refused{ended_session_text(why)};
}

}  // namespace tessery::auth
