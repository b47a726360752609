#include "device_info.hpp"

#include "atx/controller.hpp"
#include "audio/controller.hpp"
#include "extensions/manager.hpp"
#include "hid/controller.hpp"
#include "video/stream_manager/stream_manager.hpp"

namespace tessery {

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

  if (state->atx) {
    auto atx = co_await atx::collect_atx_info(state->atx);
    state->atx->reported.store(static_cast<int>(atx.power));
    info.atx = DeviceInfo::Atx{
        .available = atx.available,
        .backend = atx.backend(),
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
