#include "device_info.hpp"

#include "hid/controller.hpp"

namespace tessery {

asio::awaitable<DeviceInfo> collect_device_info(std::shared_ptr<const AppState> state) {
  auto config = state->config->get_app_config();
  DeviceInfo info;

  // No video streamer runs yet: the section shows an uninitialised stream in the configured mode.
  info.video.stream_mode = config->stream.mode == config::StreamMode::mjpeg ? "mjpeg" : "h264";

  if (state->hid) info.hid = co_await hid::collect_hid_info(*state->hid);

  const auto& audio = config->audio;
  info.audio = DeviceInfo::Audio{
      .available = audio.enabled,
      .streaming = false,
      .device = audio.enabled ? std::optional<std::string>{audio.device} : std::nullopt,
      .quality = audio.quality,
      .error = std::nullopt,
  };
  co_return info;
}

asio::awaitable<void> publish_device_info(std::shared_ptr<const AppState> state) {
  auto info = co_await collect_device_info(state);
  state->device_info->send(SystemEvent{SystemDeviceInfo{std::move(info)}});
}

}  // namespace tessery
