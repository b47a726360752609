#include "web/handlers/config/auth_config.hpp"

#include "config/json_reader.hpp"
#include "config/store.hpp"
#include "utils/json_writer.hpp"
#include "web/handlers/json_body.hpp"

#include <fmt/format.h>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;

// The stored secret never leaves the server through this view.
std::string auth_view(const config::AuthConfig& c) {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object();
  w.key("session_timeout_secs").value(c.session_timeout_secs);
  w.key("single_user_allow_multiple_sessions").value(c.single_user_allow_multiple_sessions);
  w.key("totp_enabled").value(c.totp_enabled);
  w.key("totp_secret").null();
  w.end_object();
  return out;
}

std::string redfish_view(const config::RedfishConfig& c) {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("enabled").value(c.enabled).end_object();
  return out;
}

/// A body of one optional boolean member, as an object or an array of that one value.
std::expected<std::optional<bool>, BodyRejected> read_switch(const Request& request,
                                                             std::string_view record,
                                                             const std::string_view (&key)[1]) {
  auto parsed = json_value_body(request);  // content type, syntax, duplicate keys
  if (!parsed) return std::unexpected(parsed.error());
  config::JsonReader r{request.body};
  std::optional<bool> value;
  bool ok = r.read_record({record, key, {}, true}, [&](std::size_t) {
    bool is_null = false;
    if (!r.peek_null(is_null)) return false;
    if (is_null) return true;
    bool v = false;
    if (!r.read_bool(v)) return false;
    value = v;
    return true;
  });
  if (!ok || !r.finish())
    return std::unexpected(BodyRejected{
        422, fmt::format("Failed to deserialize the JSON body into the target type: {}",
                         r.error() ? r.error()->text() : std::string{"invalid body"})});
  return value;
}

asio::awaitable<Result<Response>> get_auth_config(StatePtr state) {
  co_return Response::json(auth_view(state->config->get_app_config()->auth));
}

asio::awaitable<Result<Response>> update_auth_config(StatePtr state, Request request) {
  static constexpr std::string_view kKey[] = {"single_user_allow_multiple_sessions"};
  auto value = read_switch(request, "AuthConfigUpdate", kKey);
  if (!value) co_return value.error().response();
  auto saved = co_await state->config->update_app_config([v = *value](config::AppConfig& c) {
    if (v) c.auth.single_user_allow_multiple_sessions = *v;
  });
  if (!saved) co_return fail(saved.error());
  co_return Response::json(auth_view(state->config->get_app_config()->auth));
}

asio::awaitable<Result<Response>> get_redfish_config(StatePtr state) {
  co_return Response::json(redfish_view(state->config->get_app_config()->redfish));
}

asio::awaitable<Result<Response>> update_redfish_config(StatePtr state, Request request) {
  static constexpr std::string_view kKey[] = {"enabled"};
  auto value = read_switch(request, "RedfishConfigUpdate", kKey);
  if (!value) co_return value.error().response();
  auto saved = co_await state->config->update_app_config([v = *value](config::AppConfig& c) {
    if (v) c.redfish.enabled = *v;
  });
  if (!saved) co_return fail(saved.error());
  co_return Response::json(redfish_view(state->config->get_app_config()->redfish));
}

}  // namespace

void register_auth_config_routes(Routes& routes, std::shared_ptr<AppState> state) {
  routes.get("/api/config/auth", [state](Request) { return get_auth_config(state); });
  routes.patch("/api/config/auth",
               [state](Request r) { return update_auth_config(state, std::move(r)); });
  routes.get("/api/config/redfish", [state](Request) { return get_redfish_config(state); });
  routes.patch("/api/config/redfish",
               [state](Request r) { return update_redfish_config(state, std::move(r)); });
}

}  // namespace tessery::web::handlers
