#include "web/handlers/config/audio_config.hpp"

#include "audio/controller.hpp"
#include "audio/device.hpp"
#include "webrtc/webrtc_streamer.hpp"
#include "utils/log.hpp"
#include "web/handlers/json_body.hpp"

#include <fmt/format.h>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using GuardsPtr = std::shared_ptr<config::ApplyGuards>;

utils::Logger& apply_log() {
  static auto logger = utils::get_logger("tessery::web::handlers::config::apply");
  return *logger;
}

struct AudioConfigUpdate {
  std::optional<bool> enabled;
  std::optional<std::string> device;
  std::optional<std::string> quality;
};

asio::awaitable<Result<Response>> get_audio_config(StatePtr state) {
  auto current = state->config->get_app_config();
  co_return Response::json(tessery::config::to_json(current->audio));
}

std::function<void(tessery::config::AppConfig&)> merge_audio(AudioConfigUpdate update) {
  return [update = std::move(update)](tessery::config::AppConfig& c) {
    if (update.enabled) c.audio.enabled = *update.enabled;
    if (update.device) c.audio.device = *update.device;
    if (update.quality) c.audio.quality = *update.quality;
  };
}

asio::awaitable<Result<Response>> update_audio_config(StatePtr state, GuardsPtr guards,
                                                      Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  AudioConfigUpdate update;
  auto enabled = optional_bool(*body, "enabled");
  if (!enabled) co_return enabled.error().response();
  auto device = optional_string(*body, "device");
  if (!device) co_return device.error().response();
  auto quality = optional_string(*body, "quality");
  if (!quality) co_return quality.error().response();
  update = {*enabled, *device, *quality};

  if (update.quality && *update.quality != "voice" && *update.quality != "balanced" &&
      *update.quality != "high")
    co_return fail(
        AppError::bad_request("Invalid quality: must be 'voice', 'balanced', or 'high'"));
  // ALSA names can open plugins that create files: only an automatic choice (empty) or a
  // hardware device is stored.
  if (update.device && !update.device->empty() && !audio::is_hardware_device_name(*update.device))
    co_return fail(
        AppError::bad_request("Invalid audio device: must be empty (automatic) or an ALSA hardware "
                              "device such as hw:0,0 or plughw:0,0"));

  auto guard = config::take_apply_guard(guards->audio, "audio");
  if (!guard) co_return fail(guard.error());
  auto saved = co_await state->config->update_app_config(merge_audio(std::move(update)));
  if (!saved) co_return fail(saved.error());

  auto stored = state->config->get_app_config()->audio;
  apply_log().info("Applying audio config changes...");
  auto level = audio::parse_audio_quality(stored.quality);
  if (!level) co_return fail(level.error());
  if (state->audio) {
    audio::AudioControllerConfig next{
        .device = stored.device, .enabled = stored.enabled, .quality = *level};
    auto applied = co_await state->audio->apply_config(std::move(next));
    if (!applied) co_return fail(applied.error());
  }
  apply_log().info("Audio config applied: enabled={}, device={}", stored.enabled, stored.device);
  if (state->webrtc) {
    auto switched = co_await state->webrtc->set_audio_enabled(stored.enabled);
    if (!switched) co_return fail(switched.error());
    apply_log().debug("WebRTC audio enabled: {}", stored.enabled);
    // Open sessions take their audio from the restarted capture.
    if (stored.enabled) co_await state->webrtc->start_session_audio_receivers();
  }
  co_return Response::json(tessery::config::to_json(stored));
}

}  // namespace

void register_audio_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                                  GuardsPtr guards) {
  routes.get("/api/config/audio", [state](Request) { return get_audio_config(state); });
  routes.patch("/api/config/audio", [state, guards](Request r) {
    return update_audio_config(state, guards, std::move(r));
  });
}

}  // namespace tessery::web::handlers
