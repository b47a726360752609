#include "web/handlers/atx.hpp"

#include "atx/controller.hpp"
#include "atx/wol.hpp"
#include "utils/json_writer.hpp"
#include "utils/log.hpp"
#include "web/handlers/json_body.hpp"

#include <charconv>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::atx");
  return *logger;
}

std::optional<atx::AtxAction> parse_action(std::string_view text) {
  if (text == "short") return atx::AtxAction::short_press;
  if (text == "long") return atx::AtxAction::long_press;
  if (text == "reset") return atx::AtxAction::reset;
  return std::nullopt;
}

std::string_view action_message(atx::AtxAction action) {
  switch (action) {
    case atx::AtxAction::short_press:
      return "Power short press executed";
    case atx::AtxAction::long_press:
      return "Power long press (force off) executed";
    case atx::AtxAction::reset:
      break;
  }
  return "Reset button pressed";
}

asio::awaitable<Result<Response>> get_atx_status(StatePtr state) {
  atx::AtxStatus status;
  if (state->atx) status = co_await atx::collect_atx_info(state->atx);
  co_return Response::json(status.to_json());
}

asio::awaitable<Result<Response>> control_atx_power(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto action_text = required_string(*body, "action");
  if (!action_text) co_return action_text.error().response();
  if (!state->atx) co_return fail(AppError::internal("ATX controller not initialized"));
  // Held for the whole press, so that a reload waits until the button is released.
  auto slot = co_await state->atx->controller.read();
  if (!slot || !*slot) co_return fail(AppError::internal("ATX controller not initialized"));
  auto action = parse_action(*action_text);
  if (!action)
    co_return fail(AppError::bad_request(
        fmt::format("Unknown ATX action: {}. Valid actions: short, long, reset", *action_text)));
  auto pressed = co_await (*slot)->execute_action(*action);
  if (!pressed) co_return fail(pressed.error());
  co_return api_response(true, std::string{action_message(*action)});
}

asio::awaitable<Result<void>> send_on_pool(utils::BlockingPool& pool, std::string mac,
                                           std::optional<std::string> interface) {
  return pool.run([mac = std::move(mac), interface = std::move(interface)] {
    return atx::send_magic_packet(mac, interface);
  });
}

asio::awaitable<Result<Response>> send_wol(StatePtr state, utils::BlockingPool* blocking,
                                           Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto mac_text = required_string(*body, "mac_address");
  if (!mac_text) co_return mac_text.error().response();
  auto mac = atx::normalize_mac_address(*mac_text);
  auto interface = state->config->get_app_config()->atx.wol_interface;
  std::optional<std::string> through;
  if (!interface.empty()) through = interface;
  auto sent = co_await send_on_pool(*blocking, mac, std::move(through));
  if (!sent) co_return fail(sent.error());
  auto stored = co_await atx::record_wol_history(state->pool, mac);
  if (!stored) log().warn("Failed to persist WOL history: {}", stored.error().message());
  co_return api_response(true, fmt::format("WOL packet sent to {}", mac));
}

asio::awaitable<Result<Response>> get_wol_history(StatePtr state, Request request) {
  auto limit = wol_history_limit(request.query);
  if (!limit) co_return Response::text(400, limit.error());
  auto rows = co_await atx::read_wol_history(state->pool, *limit);
  if (!rows) co_return fail(rows.error());
  std::string out = "{\"history\":[";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    out += i ? ",{\"mac_address\":" : "{\"mac_address\":";
    utils::append_json_string(out, row.mac_address);
    out += fmt::format(",\"updated_at\":{}}}", row.updated_at);
  }
  out += "]}";
  co_return Response::json(std::move(out));
}

}  // namespace

std::expected<std::int64_t, std::string> wol_history_limit(std::string_view query) {
  std::optional<std::string> limit;
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    if (!key || *key != "limit") continue;
    if (limit)
      return std::unexpected("Failed to deserialize query string: duplicate field `limit`");
    auto value = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    limit = value.value_or("");
  }
  if (!limit) return 5;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(limit->data(), limit->data() + limit->size(), n);
  if (limit->empty() || ec != std::errc{} || end != limit->data() + limit->size())
    return std::unexpected(
        fmt::format("Failed to deserialize query string: limit: invalid digit found in string"));
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(n, 1, atx::kWolHistoryCap));
}

void register_atx_routes(Routes& routes, std::shared_ptr<AppState> state,
                         utils::BlockingPool* blocking) {
  routes.get("/api/atx/status", [state](Request) { return get_atx_status(state); });
  routes.post("/api/atx/power",
              [state](Request r) { return control_atx_power(state, std::move(r)); });
  routes.post("/api/atx/wol",
              [state, blocking](Request r) { return send_wol(state, blocking, std::move(r)); });
  routes.get("/api/atx/wol/history",
             [state](Request r) { return get_wol_history(state, std::move(r)); });
}

}  // namespace tessery::web::handlers
