#include "device_info.hpp"

#include "atx/controller.hpp"
#include "audio/controller.hpp"
#include "extensions/manager.hpp"
#include "hid/controller.hpp"
#include "msd/controller.hpp"
#include "video/stream_manager/stream_manager.hpp"

#include <fmt/format.h>

namespace tessery {
namespace {

// The snapshot's own wording; GET /api/atx/status keeps its "yes"/"no" form.
std::string atx_backend_text(const atx::AtxStatus& status) {
  if (!status.power_executor && !status.reset_executor) return "none";
  return fmt::format("power: {}, reset: {}", status.power_executor ? "configured" : "none",
                     status.reset_executor ? "configured" : "none");
}

asio::awaitable<std::optional<DeviceInfo::Msd>> collect_msd_info(
    std::shared_ptr<msd::MsdSlot> slot) {
  if (!slot) co_return std::nullopt;
  std::shared_ptr<msd::MsdController> controller;
  {
    auto held = co_await slot->lock.read();
    if (held) controller = *held;
  }
  if (!controller) co_return std::nullopt;
  auto state = controller->state();
  co_return DeviceInfo::Msd{
      .available = state.available,
      .mode = std::string{msd::msd_mode_name(state.mode)},
      .connected = state.connected,
      .image_id =
          state.current_image ? std::optional<std::string>{state.current_image->id} : std::nullopt,
      .error = controller->monitor().last_error(),
  };
}

}  // namespace

asio::awaitable<DeviceInfo> collect_device_info(std::shared_ptr<const AppState> state) {
  auto config = state->config->get_app_config();
  DeviceInfo info;

  if (state->stream_manager) {
    info.video = co_await video::collect_video_info(state->stream_manager);
  } else {
    // Without a streamer the section shows an uninitialised stream in the configured mode.
    info.video.stream_mode = config->stream.mode == config::StreamMode::mjpeg ? "mjpeg" : "h264";
  }

  if (state->hid) info.hid = co_await hid::collect_hid_info(*state->hid);

  info.msd = co_await collect_msd_info(state->msd);

  // The controller outlives a disabled ATX (Redfish and reloads use it); the snapshot reports none.
  if (state->atx && config->atx.enabled) {
    auto atx = co_await atx::collect_atx_info(state->atx);
    state->atx->reported.store(static_cast<int>(atx.power));
    info.atx = DeviceInfo::Atx{
        .available = atx.available,
        .backend = atx_backend_text(atx),
        .initialized = atx.initialized,
        .power_on = atx.power == atx::PowerStatus::on,
        .error = std::nullopt,
    };
  }

  if (state->audio) {
    auto audio = co_await state->audio->status();
    info.audio = DeviceInfo::Audio{
        .available = audio.enabled,
        .streaming = audio.streaming,
        .device = audio.device,
        .quality = std::string{audio::quality_name(audio.quality)},
        .error = audio.error,
    };
  } else {
    const auto& audio = config->audio;
    info.audio = DeviceInfo::Audio{
        .available = audio.enabled,
        .streaming = false,
        .device = audio.enabled ? std::optional<std::string>{audio.device} : std::nullopt,
        .quality = audio.quality,
        .error = std::nullopt,
    };
  }
  if (state->extensions) {
    // The same status rule as the API: a ttyd that ended is collected here.
    info.ttyd.available = state->extensions->is_available(config::ExtensionId::ttyd);
    auto ttyd = co_await state->extensions->get_extension_status(config::ExtensionId::ttyd);
    info.ttyd.running = ttyd.state == extensions::ExtensionStatus::State::running;
  }
  co_return info;
}

asio::awaitable<void> publish_device_info(std::shared_ptr<const AppState> state) {
  auto info = co_await collect_device_info(state);
  state->device_info->send(SystemEvent{SystemDeviceInfo{std::move(info)}});
}

asio::awaitable<void> send_device_info_snapshot(
    std::shared_ptr<const AppState> state, std::function<asio::awaitable<bool>(SystemEvent)> sink) {
  auto watch = state->device_info->subscribe();  // what it holds now counts as seen
  auto first = co_await collect_device_info(state);
  SystemEvent event{SystemDeviceInfo{std::move(first)}};  // named: see BlockingPool::run
  bool open = co_await sink(std::move(event));
  while (open) {
    bool changed = co_await watch.changed();
    if (!changed) co_return;
    auto event = watch.borrow();
    if (!event) continue;
    open = co_await sink(std::move(*event));
  }
}

}  // namespace tessery
