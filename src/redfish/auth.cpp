#include "redfish/auth.hpp"

#include "auth/user_store.hpp"
#include "redfish/error.hpp"
#include "utils/utf8.hpp"

#include <sodium.h>

#include <vector>

namespace tessery::redfish {
namespace {

// A tab or a byte in 0x20-0x7E; the header value a client sent, not a decoded text.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

bool is_utf8(std::string_view text) { return utils::lossy_utf8(text) == text; }

web::Response authentication_required() {
  return redfish_error_response(
      {"Base.1.18.AuthenticationRequired",
       "Authentication is required to access this resource",
       {{"#Message.v1_2_1.Message", "Base.1.18.AuthenticationRequired",
         "Authentication is required to access this resource", "Critical",
         "Authenticate using HTTP Basic auth or create a session via POST "
         "/redfish/v1/SessionService/Sessions"}}},
      401);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_basic_credentials(std::string_view text) {
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  std::string decoded(reinterpret_cast<const char*>(bytes.data()), len);
  sodium_memzero(bytes.data(), bytes.size());
  if (!is_utf8(decoded)) return std::nullopt;
  auto colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool is_exempt(std::string_view path, web::Method method) {
  if (path == "/" || path == "/v1" || path == "/v1/" || path == "/v1/odata") return true;
  if (path.starts_with("/v1/$metadata")) return true;
  return (path == "/v1/SessionService/Sessions" || path == "/v1/SessionService/Sessions/Members") &&
         method == web::Method::post;
}

asio::awaitable<std::optional<web::Response>> redfish_auth(std::shared_ptr<AppState> state,
                                                           web::Request& request,
                                                           std::string path) {
  if (!state->config->get_app_config()->initialized)
    co_return simple_error(503, "Base.1.18.ServiceUnavailable", "System not initialized");
  if (is_exempt(path, request.method)) co_return std::nullopt;

  if (auto token = request.header("x-auth-token"); token && is_header_text(*token)) {
    std::string id{*token};
    bool revoked = co_await state->revoked_sessions->is_session_revoked(id);
    if (revoked) co_return redfish_error_response(invalid_credentials_error(), 401);
    auto session = co_await state->sessions.get_valid_session(id);
    if (session) {
      request.session = std::move(*session);
      co_return std::nullopt;
    }
  }

  auto authorization = request.header("authorization");
  if (!authorization || authorization->size() < 6 || !is_header_text(*authorization) ||
      !authorization->starts_with("Basic "))
    co_return authentication_required();
  auto credentials = parse_basic_credentials(authorization->substr(6));
  if (!credentials) co_return authentication_required();

  // Every Basic request checks a password: guesses from one address slow down like logins.
  auto admitting = state->login_guard->begin(request.remote_address, auth::Credential::user,
                                             request.client_gone);
  auto attempt = co_await std::move(admitting);
  if (!attempt && attempt.error() == auth::LoginGuard::Refusal::busy) co_return too_many_attempts();
  if (!attempt) co_return simple_error(503, "Base.1.18.ServiceUnavailable", "Request cancelled");
  auto user = co_await auth::verify_user_password(state->pool, std::move(credentials->first),
                                                  std::move(credentials->second), state->blocking);
  if (!user || !*user) {
    if (user) attempt->failed();
    co_return redfish_error_response(invalid_credentials_error(), 401);
  }
  attempt->succeeded();
  co_return std::nullopt;
}

}  // namespace tessery::redfish
