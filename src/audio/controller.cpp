#include "audio/controller.hpp"

#include "event_bus.hpp"
#include "utils/log.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <limits>

namespace tessery::audio {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::audio::controller");
  return *logger;
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

asio::awaitable<Result<std::vector<AudioDeviceInfo>>> enumerate_on(
    utils::BlockingPool* pool, AudioRoots roots, std::optional<std::string> in_use) {
  if (!pool) co_return enumerate_capture_devices(roots, in_use);
  auto job = pool->run([roots = std::move(roots), in_use = std::move(in_use)] {
    return enumerate_capture_devices(roots, in_use);
  });
  co_return co_await std::move(job);
}

asio::awaitable<Result<AudioDeviceInfo>> select_on(utils::BlockingPool* pool, AudioRoots roots) {
  if (!pool) co_return select_default_device(roots);
  auto job = pool->run([roots = std::move(roots)] { return select_default_device(roots); });
  co_return co_await std::move(job);
}

}  // namespace

std::string_view audio_state_name(AudioState state) {
  switch (state) {
    case AudioState::streaming:
      return "streaming";
    case AudioState::reconnecting:
      return "audio_reconnecting";
    case AudioState::stopped:
      break;
  }
  return "stopped";
}

std::shared_ptr<AudioController> AudioController::create(AudioControllerEnv env,
                                                         AudioControllerConfig config) {
  return std::shared_ptr<AudioController>(new AudioController(std::move(env), std::move(config)));
}

AudioController::AudioController(AudioControllerEnv env, AudioControllerConfig config)
    : env_(std::move(env)), settings_(std::move(config)) {}

AudioController::~AudioController() = default;

void AudioController::set_event_bus(std::shared_ptr<EventBus> bus) {
  std::lock_guard lock{settings_mutex_};
  bus_ = std::move(bus);
}

asio::awaitable<void> AudioController::set_stream_manager_hook(
    std::shared_ptr<const StreamManagerHook> hook) {
  auto slot = co_await stream_manager_hook_.write();
  if (slot) *slot = std::move(hook);
}

asio::awaitable<void> AudioController::call_stream_manager_hook() {
  std::shared_ptr<const StreamManagerHook> hook;
  {
    auto slot = co_await stream_manager_hook_.read();
    if (slot) hook = *slot;
  }
  if (hook && *hook) (*hook)();
}

AudioControllerConfig AudioController::config() const {
  std::lock_guard lock{settings_mutex_};
  return settings_;
}

void AudioController::notify_device_info() const {
  std::shared_ptr<EventBus> bus;
  {
    std::lock_guard lock{settings_mutex_};
    bus = bus_;
  }
  if (bus) bus->mark_device_info_dirty();
}

std::shared_ptr<AudioStreamer> AudioController::make_streamer(std::string device,
                                                              AudioQuality quality) const {
  return AudioStreamer::create(streamer_config_for(std::move(device), quality), env_.executor,
                               env_.blocking, env_.timings);
}

asio::awaitable<Result<std::vector<AudioDeviceInfo>>> AudioController::enumerate(
    std::optional<std::string> in_use) {
  auto job = enumerate_on(env_.blocking, env_.roots, std::move(in_use));
  co_return co_await std::move(job);
}

asio::awaitable<bool> AudioController::is_streaming() {
  auto slot = co_await slot_.read();
  co_return slot&&* slot && (*slot)->state() == StreamerState::running;
}

asio::awaitable<Result<void>> AudioController::start_streaming() {
  auto lifecycle = co_await lifecycle_.lock();
  if (!lifecycle) co_return fail(AppError::audio("Audio start cancelled"));
  if (!config().enabled) co_return fail(AppError::audio("Audio is disabled"));
  bool streaming = co_await is_streaming();
  if (streaming) co_return Result<void>{};

  auto settings = config();
  std::optional<std::string> failure;
  if (trim(settings.device).empty()) {
    auto chosen = co_await select_on(env_.blocking, env_.roots);
    if (chosen) {
      settings.device = chosen->name;
      std::lock_guard lock{settings_mutex_};
      settings_.device = chosen->name;
    } else {
      failure = fmt::format("Failed to select audio device: {}", chosen.error().message());
    }
  } else if (!is_hardware_device_name(settings.device)) {
    // Names from older settings are refused here too: only hardware devices are ever opened.
    failure = fmt::format("Audio device {} is not an ALSA hardware device (hw:CARD,DEV)",
                          settings.device);
  }
  if (failure) {
    monitor_.report_error("start_failed", *failure);
    start_recovery(trim(settings.device).empty() ? "auto" : settings.device, *failure);
    notify_device_info();
    co_return fail(AppError::audio(*failure));
  }

  log().debug("Starting audio streaming with device: {}", settings.device);
  auto streamer = make_streamer(settings.device, settings.quality);
  auto started = co_await streamer->start();
  if (!started) {
    auto text = started.error().text();
    monitor_.report_error("start_failed", text);
    start_recovery(settings.device, text);
    notify_device_info();
    co_return fail(AppError::audio(text));
  }
  co_await install(std::move(streamer));
  log().info("Audio streaming started");
  co_return Result<void>{};
}

asio::awaitable<void> AudioController::install(std::shared_ptr<AudioStreamer> streamer) {
  std::shared_ptr<AudioStreamer> previous;
  {
    auto slot = co_await slot_.write();
    previous = std::exchange(*slot, streamer);
  }
  if (previous) co_await previous->stop();
  watchers_.spawn(env_.executor, watch(weak_from_this(), streamer, generation_.load()),
                  "audio watcher");
  if (monitor_.error()) monitor_.report_recovered();
  recovering_.store(false);
  reconnecting_.store(false);
  bump_changes();
  notify_device_info();
}

asio::awaitable<Result<void>> AudioController::stop_streaming() {
  recovering_.store(false);
  reconnecting_.store(false);
  generation_.fetch_add(1);
  // A recovery or watcher ends before the slot is emptied, so none installs a stream after it.
  recovery_.cancel();
  watchers_.cancel();
  co_await recovery_.wait(std::chrono::seconds{5});
  co_await watchers_.wait(std::chrono::seconds{5});
  auto lifecycle = co_await lifecycle_.lock();
  std::shared_ptr<AudioStreamer> streamer;
  {
    auto slot = co_await slot_.write();
    if (slot) streamer = std::exchange(*slot, nullptr);
  }
  if (streamer) {
    co_await streamer->stop();
    bump_changes();
  }
  monitor_.reset();
  notify_device_info();
  log().info("Audio streaming stopped");
  co_return Result<void>{};
}

asio::awaitable<void> AudioController::shutdown() {
  auto stopped = co_await stop_streaming();
  if (!stopped) log().warn("Failed to shutdown audio: {}", stopped.error().message());
}

asio::awaitable<std::optional<AudioSubscription>> AudioController::subscribe() {
  auto slot = co_await slot_.read();
  if (!slot || !*slot || (*slot)->state() != StreamerState::running) co_return std::nullopt;
  co_return (*slot)->subscribe();
}

asio::awaitable<Result<std::vector<AudioDeviceInfo>>> AudioController::list_devices() {
  std::optional<std::string> in_use;
  {
    auto slot = co_await slot_.read();
    if (slot && *slot && (*slot)->state() == StreamerState::running) in_use = (*slot)->device();
  }
  auto devices = co_await enumerate(std::move(in_use));
  if (!devices) co_return fail(devices.error());
  std::lock_guard lock{settings_mutex_};
  devices_ = *devices;
  co_return std::move(*devices);
}

asio::awaitable<Result<std::string>> AudioController::select_device(std::string text) {
  if (trim(text).empty()) co_return fail(AppError::bad_request("Audio device name is empty"));
  auto devices = co_await list_devices();
  if (!devices) co_return fail(devices.error());
  const AudioDeviceInfo* match = nullptr;
  for (const auto& d : *devices)
    if (d.name == text) match = match ? match : &d;
  if (!match)
    for (const auto& d : *devices)
      if (d.description.find(text) != std::string::npos) {
        match = &d;
        break;
      }
  if (!match) co_return fail(AppError::audio(fmt::format("Audio device not found: {}", text)));
  auto name = match->name;
  {
    std::lock_guard lock{settings_mutex_};
    settings_.device = name;
  }
  log().info("Audio device selected: {}", name);
  bool streaming = co_await is_streaming();
  if (streaming) {
    auto stopped = co_await stop_streaming();
    if (!stopped) co_return fail(stopped.error());
    auto started = co_await start_streaming();
    if (!started) co_return fail(started.error());
  }
  co_return name;
}

asio::awaitable<Result<void>> AudioController::set_quality(AudioQuality quality) {
  {
    std::lock_guard lock{settings_mutex_};
    settings_.quality = quality;
  }
  {
    auto slot = co_await slot_.read();
    if (slot && *slot) {
      auto set = (*slot)->set_bitrate(quality_bitrate(quality));
      if (!set) co_return fail(set.error());
    }
  }
  log().info("Audio quality set to: {} ({}bps)", quality_label(quality), quality_bitrate(quality));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AudioController::apply_config(AudioControllerConfig config) {
  bool streaming = co_await is_streaming();
  if (streaming) {
    auto stopped = co_await stop_streaming();
    if (!stopped) co_return fail(stopped.error());
  }
  bool enabled = config.enabled;
  {
    std::lock_guard lock{settings_mutex_};
    settings_ = std::move(config);
  }
  if (enabled) {
    auto started = co_await start_streaming();
    if (!started) co_return fail(started.error());
  } else {
    // A recovery of the old settings must not outlive them.
    auto stopped = co_await stop_streaming();
    if (!stopped) co_return fail(stopped.error());
  }
  co_return Result<void>{};
}

asio::awaitable<AudioStatus> AudioController::status() {
  AudioStatus s;
  auto settings = config();
  s.enabled = settings.enabled;
  s.quality = settings.quality;
  if (auto e = monitor_.error()) s.error = e->second;
  {
    auto slot = co_await slot_.read();
    if (slot && *slot) {
      s.streaming = (*slot)->state() == StreamerState::running;
      s.subscriber_count = (*slot)->subscriber_count();
    }
  }
  s.state = reconnecting_.load() ? AudioState::reconnecting
            : s.streaming        ? AudioState::streaming
                                 : AudioState::stopped;
  if (s.enabled || s.streaming) s.device = settings.device;
  co_return s;
}

void AudioController::start_recovery(std::string device, std::string reason) {
  if (recovering_.exchange(true)) {
    log().debug("Audio recovery already in progress");
    return;
  }
  recovery_.spawn(
      env_.executor,
      recover(shared_from_this(), std::move(device), std::move(reason), generation_.load()),
      "audio recovery");
}

asio::awaitable<void> AudioController::watch(std::weak_ptr<AudioController> weak,
                                             std::shared_ptr<AudioStreamer> streamer,
                                             std::uint64_t generation) {
  auto states = streamer->watch_state();
  while (true) {
    auto now = states.borrow_and_update();
    if (now == StreamerState::error) break;
    if (now == StreamerState::stopped) co_return;
    bool changed = co_await states.changed();
    if (!changed) co_return;
  }
  auto self = weak.lock();
  if (!self || self->generation_.load() != generation) co_return;
  auto capture = streamer->capture_status();
  auto reason = capture.error.empty() ? std::string{"Audio capture failed"} : capture.error;
  {
    auto lifecycle = co_await self->lifecycle_.lock();
    if (!lifecycle || self->generation_.load() != generation) co_return;
    bool ours = false;
    {
      auto slot = co_await self->slot_.write();
      if (slot && *slot == streamer) {
        slot->reset();
        ours = true;
      }
    }
    if (!ours) co_return;
    co_await streamer->stop();  // closes the subscriptions: listeners see the stream end
    self->bump_changes();
  }
  std::shared_ptr<EventBus> bus;
  {
    std::lock_guard lock{self->settings_mutex_};
    bus = self->bus_;
  }
  if (capture.device_lost) {
    if (bus) bus->publish(StreamDeviceLost{DeviceKind::audio, streamer->device(), reason});
    self->monitor_.report_error("device_lost", reason);
  } else {
    self->monitor_.report_error("capture_error", reason);
  }
  self->notify_device_info();
  self->start_recovery(streamer->device(), reason);
}

asio::awaitable<void> AudioController::recover(std::shared_ptr<AudioController> self,
                                               std::string device, std::string reason,
                                               std::uint64_t generation) {
  log().info("Audio recovery started for {}: {}", device, reason);
  std::uint32_t attempt = 0;
  asio::steady_timer timer{co_await asio::this_coro::executor};
  while (true) {
    timer.expires_after(self->env_.retry_delay);
    co_await timer.async_wait(asio::use_awaitable);
    if (self->generation_.load() != generation) co_return;
    auto settings = self->config();
    if (!settings.enabled) {
      self->recovering_.store(false);
      self->reconnecting_.store(false);
      log().info("Audio recovery canceled");
      co_return;
    }
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    std::shared_ptr<EventBus> bus;
    {
      std::lock_guard lock{self->settings_mutex_};
      bus = self->bus_;
    }
    self->reconnecting_.store(true);
    // A stop that came meanwhile has cleared the state already: it stays cleared.
    if (self->generation_.load() != generation) {
      self->reconnecting_.store(false);
      co_return;
    }
    if (bus) bus->publish(StreamReconnecting{device, attempt});
    auto devices = co_await self->enumerate(std::nullopt);
    if (!devices) {
      log().debug("Audio recovery enumerate failed (attempt {})", attempt);
      continue;
    }
    if (devices->empty()) {
      log().debug("No audio devices found during recovery attempt {}", attempt);
      continue;
    }
    const AudioDeviceInfo* chosen = nullptr;
    for (const auto& d : *devices)
      if (d.name == device) {
        chosen = &d;
        break;
      }
    if (!chosen) chosen = pick_default_device(*devices);
    auto streamer = self->make_streamer(chosen->name, settings.quality);
    auto started = co_await streamer->start();
    if (!started) {
      log().debug("Audio recovery start failed with {} (attempt {})", started.error().message(),
                  attempt);
      continue;
    }
    auto lifecycle = co_await self->lifecycle_.lock();
    if (!lifecycle || self->generation_.load() != generation) {
      co_await streamer->stop();
      co_return;
    }
    auto name = chosen->name;
    co_await self->install(std::move(streamer));
    self->monitor_.reset();
    if (bus) bus->publish(StreamRecovered{name});
    log().info("Audio recovered on {} after {} attempts", name, attempt);
    lifecycle.unlock();
    co_await self->call_stream_manager_hook();
    co_return;
  }
}

}  // namespace tessery::audio
