#include "web/handlers/config/rtsp_config.hpp"

#include "rtsp/service.hpp"
#include "utils/log.hpp"
#include "video/stream_manager/stream_manager.hpp"
#include "web/handlers/json_body.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <array>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using GuardsPtr = std::shared_ptr<config::ApplyGuards>;
using tessery::config::RtspCodec;
using tessery::config::RtspConfig;

utils::Logger& apply_log() {
  static auto logger = utils::get_logger("tessery::web::handlers::config::apply");
  return *logger;
}

struct RtspConfigUpdate {
  std::optional<bool> enabled;
  std::optional<std::string> bind;
  std::optional<std::uint16_t> port;
  std::optional<std::string> path;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<bool> allow_one_client;
  std::optional<RtspCodec> codec;
};

BodyRejected refused(std::string reason) {
  return {422, fmt::format("Failed to deserialize the JSON body into the target type: {}", reason)};
}

// The array form names the members by position, in this order.
constexpr std::array<const char*, 8> kMembers{
    "enabled", "bind", "port", "path", "username", "password", "allow_one_client", "codec"};

std::expected<RtspConfigUpdate, BodyRejected> read_update(const Request& request) {
  auto body = json_value_body(request);
  if (!body) return std::unexpected(body.error());
  Json object = Json::object();
  if (body->is_array()) {
    if (body->size() != kMembers.size())
      return std::unexpected(refused(fmt::format(
          "invalid length {}, expected struct RtspConfigUpdate with 8 elements", body->size())));
    for (std::size_t i = 0; i < kMembers.size(); ++i) object[kMembers[i]] = (*body)[i];
  } else if (body->is_object()) {
    object = std::move(*body);
  } else {
    return std::unexpected(refused("expected struct RtspConfigUpdate"));
  }
  RtspConfigUpdate u;
  auto enabled = optional_bool(object, "enabled");
  auto bind = optional_string(object, "bind");
  auto port = optional_u32(object, "port");
  auto path = optional_string(object, "path");
  auto username = optional_string(object, "username");
  auto password = optional_string(object, "password");
  auto one = optional_bool(object, "allow_one_client");
  auto codec = optional_string(object, "codec");
  for (auto* failed :
       {enabled ? nullptr : &enabled.error(), bind ? nullptr : &bind.error(),
        port ? nullptr : &port.error(), path ? nullptr : &path.error(),
        username ? nullptr : &username.error(), password ? nullptr : &password.error(),
        one ? nullptr : &one.error(), codec ? nullptr : &codec.error()})
    if (failed) return std::unexpected(*failed);
  if (*port && **port > 0xFFFF)
    return std::unexpected(refused("port: expected an unsigned 16-bit integer"));
  u.enabled = *enabled;
  u.bind = *bind;
  if (*port) u.port = static_cast<std::uint16_t>(**port);
  u.path = *path;
  u.username = *username;
  u.password = *password;
  u.allow_one_client = *one;
  if (*codec) {
    auto parsed = tessery::config::parse_rtsp_codec(**codec);
    // Exactly the two lower-case names: "H264" is refused too.
    if (!parsed || (**codec != "h264" && **codec != "h265"))
      return std::unexpected(
          refused(fmt::format("codec: unknown variant `{}`, expected `h264` or `h265`", **codec)));
    u.codec = *parsed;
  }
  return u;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Result<> validate(const RtspConfigUpdate& u) {
  if (u.port && *u.port == 0) return fail(AppError::bad_request("RTSP port cannot be 0"));
  if (u.bind) {
    boost::system::error_code ec;
    asio::ip::make_address(*u.bind, ec);
    if (ec) return fail(AppError::bad_request("RTSP bind must be a valid IP"));
  }
  if (u.path && trim_slashes(*u.path).empty())
    return fail(AppError::bad_request("RTSP path cannot be empty"));
  return {};
}

void merge_text(std::optional<std::string>& stored, const std::optional<std::string>& given) {
  if (!given) return;
  if (given->empty())
    stored.reset();
  else
    stored = *given;
}

std::function<void(tessery::config::AppConfig&)> merge_rtsp(RtspConfigUpdate u) {
  return [u = std::move(u)](tessery::config::AppConfig& c) {
    auto& r = c.rtsp;
    if (u.enabled) r.enabled = *u.enabled;
    if (u.bind) r.bind = *u.bind;
    if (u.port) r.port = *u.port;
    if (u.path) r.path = std::string{trim_slashes(*u.path)};
    merge_text(r.username, u.username);
    merge_text(r.password, u.password);
    if (u.allow_one_client) r.allow_one_client = *u.allow_one_client;
    if (u.codec) r.codec = *u.codec;
  };
}

bool served_settings_differ(const RtspConfig& a, const RtspConfig& b) {
  return a.bind != b.bind || a.port != b.port || a.path != b.path || a.codec != b.codec ||
         a.username != b.username || a.password != b.password ||
         a.allow_one_client != b.allow_one_client;
}

asio::awaitable<Result<Response>> status_reply(StatePtr state) {
  rtsp::RtspServiceStatus status;
  if (state->rtsp) {
    auto held = co_await state->rtsp->service.read();
    if (*held) status = (*held)->status();
  }
  co_return Response::json(
      rtsp::build_rtsp_status_response(state->config->get_app_config()->rtsp, status));
}

asio::awaitable<Result<Response>> get_rtsp_config(StatePtr state) {
  co_return Response::json(rtsp::rtsp_config_view(state->config->get_app_config()->rtsp));
}

asio::awaitable<Result<Response>> update_rtsp_config(StatePtr state, GuardsPtr guards,
                                                     Request request) {
  auto update = read_update(request);
  if (!update) co_return update.error().response();
  auto checked = validate(*update);
  if (!checked) co_return fail(checked.error());
  auto guard = config::take_apply_guard(guards->rtsp, "rtsp");
  if (!guard) co_return fail(guard.error());
  auto old = state->config->get_app_config()->rtsp;
  auto saved = co_await state->config->update_app_config(merge_rtsp(std::move(*update)));
  if (!saved) co_return fail(saved.error());
  auto next = state->config->get_app_config()->rtsp;
  auto applied = co_await apply_rtsp_config(state, old, next, true);
  if (!applied) co_return fail(applied.error());
  co_return Response::json(rtsp::rtsp_config_view(next));
}

asio::awaitable<Result<Response>> switch_rtsp(StatePtr state, GuardsPtr guards, bool enabled) {
  auto guard = config::take_apply_guard(guards->rtsp, "rtsp");
  if (!guard) co_return fail(guard.error());
  auto old = state->config->get_app_config()->rtsp;
  auto next = old;
  next.enabled = enabled;
  auto applied = co_await apply_rtsp_config(state, old, next, true);
  if (!applied) co_return fail(applied.error());
  co_return co_await status_reply(state);
}

}  // namespace

asio::awaitable<Result<>> apply_rtsp_config(std::shared_ptr<AppState> state, RtspConfig old,
                                            RtspConfig next, bool force) {
  apply_log().info("Applying RTSP config changes...");
  if (!state->rtsp) co_return fail(AppError::internal("RTSP service slot not available"));
  {
    auto held = co_await state->rtsp->service.write();
    auto& slot = *held;
    if (!next.enabled) {
      if (slot) {
        co_await slot->stop();
        slot.reset();
      }
    } else if (!slot) {
      auto service = rtsp::RtspService::create(next, state->rtsp->env);
      auto started = co_await service->start();
      // Kept after a failed start, so that the status shows why it does not run.
      slot = service;
      if (!started) co_return fail(started.error());
      apply_log().info("RTSP service started");
    } else if (force || served_settings_differ(old, next) ||
               slot->status().kind != rtsp::RtspServiceStatus::Kind::running) {
      slot->update_config(next);
      co_await slot->stop();
      auto started = co_await slot->start();
      if (!started) co_return fail(started.error());
      apply_log().info("RTSP service restarted");
    }
  }
  if (!state->stream_manager) co_return Result<>{};
  auto enforced = co_await video::enforce_codec_constraints(state->stream_manager);
  if (!enforced) co_return fail(enforced.error());
  if (*enforced) apply_log().info("{}", **enforced);
  co_return Result<>{};
}

void register_rtsp_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                                 GuardsPtr guards) {
  routes.get("/api/config/rtsp", [state](Request) { return get_rtsp_config(state); });
  routes.patch("/api/config/rtsp", [state, guards](Request r) {
    return update_rtsp_config(state, guards, std::move(r));
  });
  routes.get("/api/config/rtsp/status", [state](Request) { return status_reply(state); });
  routes.post("/api/config/rtsp/start",
              [state, guards](Request) { return switch_rtsp(state, guards, true); });
  routes.post("/api/config/rtsp/stop",
              [state, guards](Request) { return switch_rtsp(state, guards, false); });
}

}  // namespace tessery::web::handlers
