#include "web/handlers/update_api.hpp"

#include "update/update_service.hpp"
#include "web/handlers/json_body.hpp"

#include <fmt/format.h>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using update::UpdateChannel;

Result<std::shared_ptr<update::UpdateService>> updater_of(const StatePtr& state) {
  if (!state->update) return fail(AppError::service_unavailable("Update service not available"));
  return state->update;
}

// The `channel` query: absent means stable.
std::expected<UpdateChannel, std::string> overview_channel(std::string_view query) {
  auto values = query_values(query, "channel", true);
  if (values.empty()) return UpdateChannel::stable;
  if (values.size() > 1) return std::unexpected(std::string{"duplicate field `channel`"});
  auto parsed = update::parse_channel(values.front());
  if (!parsed) return std::unexpected(fmt::format("channel: {}", parsed.error()));
  return *parsed;
}

asio::awaitable<Result<Response>> get_update_overview(StatePtr state, Request request) {
  auto channel = overview_channel(request.query);
  if (!channel)
    co_return Response::text(400, "Failed to deserialize query string: " + channel.error());
  auto updater = updater_of(state);
  if (!updater) co_return fail(updater.error());
  auto overview = co_await (*updater)->overview(*channel);
  if (!overview) co_return fail(overview.error());
  co_return Response::json(update::update_overview_json(*overview));
}

update::RestartRequester restart_requester(StatePtr state) {
  return [state = std::move(state)](std::filesystem::path exe) -> std::expected<void, std::string> {
    if (state->shutdown.send(ShutdownRequest{ShutdownRestart{std::move(exe)}}) == 0)
      return std::unexpected(std::string{"channel closed"});
    return {};
  };
}

asio::awaitable<Result<Response>> start_upgrade(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto channel_text = optional_string(*body, "channel");
  if (!channel_text) co_return channel_text.error().response();
  auto target = optional_string(*body, "target_version");
  if (!target) co_return target.error().response();
  update::UpgradeRequest upgrade;
  if (*channel_text) {
    auto channel = update::parse_channel(**channel_text);
    if (!channel)
      co_return BodyRejected{422,
                             "Failed to deserialize the JSON body into the target type: "
                             "channel: " +
                                 channel.error()}
          .response();
    upgrade.channel = *channel;
  }
  upgrade.target_version = std::move(*target);
  auto updater = updater_of(state);
  if (!updater) co_return fail(updater.error());
  auto started = (*updater)->start_upgrade(std::move(upgrade), restart_requester(state));
  if (!started) co_return fail(started.error());
  co_return api_response(true, std::string{"Upgrade started"});
}

asio::awaitable<Result<Response>> get_update_status(StatePtr state) {
  auto updater = updater_of(state);
  if (!updater) co_return fail(updater.error());
  co_return Response::json(update::upgrade_status_json((*updater)->status()));
}

}  // namespace

void register_update_routes(Routes& routes, std::shared_ptr<AppState> state) {
  routes.get("/api/update/overview",
             [state](Request r) { return get_update_overview(state, std::move(r)); });
  routes.post("/api/update/upgrade",
              [state](Request r) { return start_upgrade(state, std::move(r)); });
  routes.get("/api/update/status", [state](Request) { return get_update_status(state); });
}

}  // namespace tessery::web::handlers
