#include "web/handlers/config/config_routes.hpp"

#include "hid/config_update.hpp"
#include "otg/gadget.hpp"
#include "otg/service.hpp"
#include "utils/utf8.hpp"
#include "web/handlers/config/apply_guard.hpp"
#include "web/handlers/config/msd_config.hpp"
#include "web/handlers/config/av_config.hpp"
#include "web/handlers/config/atx.hpp"
#include "web/handlers/config/auth_config.hpp"
#include "web/handlers/config/audio_config.hpp"
#include "web/handlers/config/rtsp_config.hpp"
#include "web/handlers/config/rustdesk_config.hpp"
#include "web/handlers/json_body.hpp"

#include <nlohmann/json.hpp>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using GuardsPtr = std::shared_ptr<config::ApplyGuards>;
using Ordered = nlohmann::ordered_json;

// Stored texts need not be UTF-8 (a path under a Latin-1 data directory): they are shown with
// U+FFFD rather than failing the whole answer.
Ordered parse_stored(std::string_view stored) { return Ordered::parse(utils::lossy_utf8(stored)); }

// One section in its stored form without the members named.
Ordered section(const std::string& stored, std::initializer_list<const char*> secrets) {
  auto json = parse_stored(stored);
  for (auto* key : secrets) json.erase(key);
  return json;
}

asio::awaitable<Result<Response>> get_all_config(StatePtr state) {
  auto current = state->config->get_app_config();
  co_return Response::json(all_config_json(*current));
}

asio::awaitable<Result<Response>> get_hid_config(StatePtr state) {
  auto current = state->config->get_app_config();
  co_return Response::json(tessery::config::to_json(current->hid));
}

std::function<void(tessery::config::AppConfig&)> merge_hid(hid::HidConfigUpdate update) {
  return [update = std::move(update)](tessery::config::AppConfig& c) {
    c.hid = hid::merge_hid_update(c.hid, update);
  };
}

asio::awaitable<Result<Response>> update_hid_config(StatePtr state, GuardsPtr guards,
                                                    Request request) {
  if (!request.has_json_content_type())
    co_return json_object_body(request).error().response();
  auto update = hid::parse_hid_config_update(request.body);
  if (!update) {
    // The body never reached the handler's steps: the extractor's plain-text refusal.
    const auto& text = update.error().text();
    co_return Response::text(text.starts_with("Failed to parse") ? 400 : 422, text);
  }
  auto checked = hid::validate_hid_update(*update);
  if (!checked) co_return fail(checked.error());

  auto guard = config::take_apply_guard(guards->otg, "otg");
  if (!guard) co_return fail(guard.error());

  auto current = state->config->get_app_config();
  auto old = tessery::config::clone_hid_config(current->hid);
  auto merged = hid::merge_hid_update(old, *update);
  std::filesystem::path udc_class = state->otg ? state->otg->roots().udc_class : "/sys/class/udc";
  // A section the gadget cannot be built from is refused before it is stored.
  auto valid = hid::validate_hid_section(merged, current->msd.enabled, udc_class);
  if (!valid) co_return fail(otg::with_endpoint_advice(valid.error()));

  auto saved = co_await state->config->update_app_config(merge_hid(std::move(*update)));
  if (!saved) co_return fail(saved.error());

  auto now = state->config->get_app_config();
  auto stored = tessery::config::clone_hid_config(now->hid);
  auto applied =
      co_await hid::apply_hid_config(old, stored, now->msd.enabled, state->hid, state->otg);
  if (!applied) co_return fail(applied.error());
  co_return Response::json(tessery::config::to_json(stored));
}

}  // namespace

std::string all_config_json(const tessery::config::AppConfig& c) {
  using tessery::config::to_json;
  Ordered out;
  out["initialized"] = c.initialized;
  out["auth"] = section(to_json(c.auth), {"totp_secret"});
  out["video"] = parse_stored(to_json(c.video));
  out["hid"] = parse_stored(to_json(c.hid));
  out["msd"] = parse_stored(to_json(c.msd));
  out["atx"] = parse_stored(to_json(c.atx));
  out["audio"] = parse_stored(to_json(c.audio));
  out["stream"] = parse_stored(stream_section_json(c.stream));
  out["web"] = parse_stored(to_json(c.web));
  Ordered extensions;
  extensions["ttyd"] = parse_stored(to_json(c.extensions.ttyd));
  extensions["gostc"] = section(to_json(c.extensions.gostc), {"key"});
  // Written whole here: the stored form leaves empty members out.
  const auto& et = c.extensions.easytier;
  Ordered easytier;
  easytier["enabled"] = et.enabled;
  easytier["network_name"] = et.network_name;
  easytier["peer_urls"] = et.peer_urls;
  easytier["virtual_ip"] = et.virtual_ip ? Ordered(*et.virtual_ip) : Ordered(nullptr);
  extensions["easytier"] = std::move(easytier);
  out["extensions"] = std::move(extensions);
  out["rustdesk"] = section(to_json(c.rustdesk),
                            {"relay_key", "device_password", "private_key", "signing_private_key"});
  out["rtsp"] = section(to_json(c.rtsp), {"password"});
  out["redfish"] = parse_stored(to_json(c.redfish));
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

void register_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                            utils::BlockingPool* blocking) {
  // Without a state (route listings) the routes still need locks of their own.
  auto guards = state ? state->operations : std::make_shared<config::ApplyGuards>();
  routes.get("/api/config", [state](Request) { return get_all_config(state); });
  routes.get("/api/config/hid", [state](Request) { return get_hid_config(state); });
  routes.patch("/api/config/hid", [state, guards](Request r) {
    return update_hid_config(state, guards, std::move(r));
  });
  register_msd_config_routes(routes, state, guards, blocking);
  register_av_config_routes(routes, state, guards, blocking);
  register_atx_config_routes(routes, state, guards);
  register_audio_config_routes(routes, state, guards);
  register_auth_config_routes(routes, state);
  register_rtsp_config_routes(routes, state, guards);
  register_rustdesk_config_routes(routes, state, guards);
}

}  // namespace tessery::web::handlers
