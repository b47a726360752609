#include "device_info.hpp"

#include "atx/controller.hpp"
#include "audio/controller.hpp"
#include "extensions/manager.hpp"
#include "hid/controller.hpp"
#include "msd/controller.hpp"
#include "video/stream_manager/stream_manager.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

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

asio::awaitable<DeviceInfo::Video> collect_video_section(
    std::shared_ptr<const AppState> state, std::shared_ptr<const config::AppConfig> config) {
  if (state->stream_manager) co_return co_await video::collect_video_info(state->stream_manager);
  // Without a streamer the section shows an uninitialised stream in the configured mode.
  DeviceInfo::Video video;
  video.stream_mode = config->stream.mode == config::StreamMode::mjpeg ? "mjpeg" : "h264";
  co_return video;
}

asio::awaitable<DeviceInfo::Hid> collect_hid_section(std::shared_ptr<hid::HidController> hid) {
  if (!hid) co_return DeviceInfo::Hid{};
  co_return co_await hid::collect_hid_info(*hid);
}

asio::awaitable<std::optional<DeviceInfo::Atx>> collect_atx_section(
    std::shared_ptr<atx::AtxSlot> slot, std::shared_ptr<const config::AppConfig> config) {
  // The controller outlives a disabled ATX (Redfish and reloads use it); the snapshot reports none.
  if (!slot || !config->atx.enabled) co_return std::nullopt;
  auto atx = co_await atx::collect_atx_info(slot);
  slot->reported.store(static_cast<int>(atx.power));
  co_return DeviceInfo::Atx{
      .available = atx.available,
      .backend = atx_backend_text(atx),
      .initialized = atx.initialized,
      .power_on = atx.power == atx::PowerStatus::on,
      .error = std::nullopt,
  };
}

asio::awaitable<DeviceInfo::Audio> collect_audio_section(
    std::shared_ptr<audio::AudioController> controller,
    std::shared_ptr<const config::AppConfig> config) {
  if (controller) {
    auto audio = co_await controller->status();
    co_return DeviceInfo::Audio{
        .available = audio.enabled,
        .streaming = audio.streaming,
        .device = audio.device,
        .quality = std::string{audio::quality_name(audio.quality)},
        .error = audio.error,
    };
  }
  const auto& audio = config->audio;
  co_return DeviceInfo::Audio{
      .available = audio.enabled,
      .streaming = false,
      .device = audio.enabled ? std::optional<std::string>{audio.device} : std::nullopt,
      .quality = audio.quality,
      .error = std::nullopt,
  };
}

asio::awaitable<DeviceInfo::Ttyd> collect_ttyd_section(
    std::shared_ptr<extensions::ExtensionManager> extensions) {
  DeviceInfo::Ttyd ttyd;
  if (!extensions) co_return ttyd;
  // The same status rule as the API: a ttyd that ended is collected here.
  ttyd.available = extensions->is_available(config::ExtensionId::ttyd);
  auto status = co_await extensions->get_extension_status(config::ExtensionId::ttyd);
  ttyd.running = status.state == extensions::ExtensionStatus::State::running;
  co_return ttyd;
}

}  // namespace

asio::awaitable<DeviceInfo> collect_device_info(std::shared_ptr<const AppState> state) {
  using namespace asio::experimental::awaitable_operators;
  auto config = state->config->get_app_config();
  // All sections are read at once, so a service that makes its reader wait (a held lock, a slow
  // LED read) delays the snapshot by its own wait only.
  auto [video, hid, msd, atx, audio, ttyd] = co_await (
      collect_video_section(state, config) && collect_hid_section(state->hid) &&
      collect_msd_info(state->msd) && collect_atx_section(state->atx, config) &&
      collect_audio_section(state->audio, config) && collect_ttyd_section(state->extensions));
  co_return DeviceInfo{
      .video = std::move(video),
      .hid = std::move(hid),
      .msd = std::move(msd),
      .atx = std::move(atx),
      .audio = std::move(audio),
      .ttyd = std::move(ttyd),
  };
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
