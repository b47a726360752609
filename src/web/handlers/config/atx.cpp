#include "web/handlers/config/atx.hpp"

#include "config/app_config.hpp"
#include "web/handlers/json_body.hpp"

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using GuardsPtr = std::shared_ptr<config::ApplyGuards>;

std::function<void(tessery::config::AppConfig&)> merge_atx(atx::AtxConfigUpdate update) {
  return [update = std::move(update)](tessery::config::AppConfig& c) {
    c.atx = atx::merge_atx_update(c.atx, update);
  };
}

asio::awaitable<Result<Response>> get_atx_config(StatePtr state) {
  auto current = state->config->get_app_config();
  co_return Response::json(tessery::config::to_json(current->atx));
}

asio::awaitable<Result<Response>> update_atx_config(StatePtr state, GuardsPtr guards,
                                                    Request request) {
  if (!request.has_json_content_type()) co_return json_object_body(request).error().response();
  auto update = atx::parse_atx_config_update(request.body);
  if (!update) {
    // The body never reached the handler's steps: the extractor's plain-text refusal.
    const auto& text = update.error().text();
    co_return Response::text(text.starts_with("Failed to parse") ? 400 : 422, text);
  }
  auto stored = co_await apply_atx_config(state, guards, std::move(*update));
  if (!stored) co_return fail(stored.error());
  co_return Response::json(tessery::config::to_json(*stored));
}

}  // namespace

asio::awaitable<Result<tessery::config::AtxConfig>> apply_atx_config(StatePtr state,
                                                                     GuardsPtr guards,
                                                                     atx::AtxConfigUpdate update) {
  atx::DeviceCheck check =
      state->atx ? state->atx->env.check_device : atx::DeviceCheck{atx::check_char_device};
  auto checked = atx::check_atx_update(state->config->get_app_config()->atx, update, check);
  if (!checked) co_return fail(checked.error());
  auto guard = config::take_apply_guard(guards->atx, "atx");
  if (!guard) co_return fail(guard.error());
  // An update that held the guard may have stored since the check: checked again on what it
  // left, and merged once more under the store's lock.
  auto current = state->config->get_app_config();
  auto merged = atx::check_atx_update(current->atx, update, check);
  if (!merged) co_return fail(merged.error());
  auto conflict = atx::check_ch9329_conflict(*merged, current->hid);
  if (!conflict) co_return fail(conflict.error());
  if (state->atx && state->atx->env.blocking) {
    auto job = state->atx->env.blocking->run([merged = *merged, update, env = state->atx->env] {
      return atx::check_gpio_lines(merged, update, env.check_device, env.open_chip);
    });
    auto lines = co_await std::move(job);
    if (!lines) co_return fail(lines.error());
  }

  auto saved = co_await state->config->update_app_config(merge_atx(update));
  if (!saved) co_return fail(saved.error());
  auto section = state->config->get_app_config()->atx;
  if (state->atx) {
    // Stored either way: the caller says "saved, but not applied" with the reason.
    auto applied = co_await atx::apply_atx_section(state->atx, section);
    if (!applied) co_return fail(applied.error());
  }
  co_return section;
}

void register_atx_config_routes(Routes& routes, StatePtr state, GuardsPtr guards) {
  routes.get("/api/config/atx", [state](Request) { return get_atx_config(state); });
  routes.patch("/api/config/atx", [state, guards](Request r) {
    return update_atx_config(state, guards, std::move(r));
  });
}

}  // namespace tessery::web::handlers
