/*
 * Shares one capture device between two consumers: the streamer that serves MJPEG and the pipeline
 * that feeds WebRTC sessions. A mode request wins `switching_`, then a background task announces
 * the change, stops the old side, sets the mode, starts the new side and saves the choice. Other
 * paths apply capture settings, recover a lost device or hand out encoded frames. Settings and the
 * device record come from the streamer and are handed to the WebRTC side before its pipeline is
 * rebuilt from here. The mutex guards the mode, the transition id, the event bus and the config
 * store.
 */
#include "video/stream_manager/stream_manager.hpp"

#include "auth/user_store.hpp"
#include "utils/log.hpp"
#include "video/device/dv_timings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

namespace tessery::video {
namespace {

utils::Logger& log() {
  static auto l = utils::get_logger("tessery::video::stream_manager");
  return *l;
}

using codec::VideoCodecType;
using config::StreamMode;

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first, so the three-iterator `std::equal` cannot read past the end of `b`;
  // the casts keep negative `char` values out of `std::tolower`, which is undefined for them.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// MJPEG costs least when the device sends JPEG itself.
asio::awaitable<void> choose_mjpeg_format(std::shared_ptr<VideoStreamer> streamer) {
  auto device = streamer->current_device();
  if (!device) co_return;
  auto config = streamer->current_capture_config();
  // Three cases keep their format: a device that `is_rk_hdmirx` accepts, one whose driver is
  // `rkcif` in any letter case, and a capture already set to MJPEG.
  if (is_rk_hdmirx(device->driver, device->card) || iequals(device->driver, "rkcif") ||
      config.format == PixelFormat::Mjpeg)
    co_return;
  bool offers_mjpeg = std::ranges::any_of(
      device->formats, [](const FormatInfo& f) { return f.format == PixelFormat::Mjpeg; });
  if (!offers_mjpeg) co_return;
  log().info("Auto-switching to MJPEG format for MJPEG mode");
  // Only the format changes; size and rate are passed back as they are. A failure is not returned,
  // so the mode switch goes on and starts with the format the streamer holds.
  auto applied =
      co_await apply_streamer_config(streamer, device->path, PixelFormat::Mjpeg,
                                     config.resolution.width, config.resolution.height, config.fps);
  if (!applied)
    log().warn("Failed to auto-switch to MJPEG format: {}, keeping current format",
               applied.error().message());
}

// Through the store's update, so that a concurrent PATCH of another section is not lost. The
// change is a named local: a temporary std::function inside the co_await expression is what
// GCC 12 gets wrong.
asio::awaitable<Result<void>> persist_mode(std::shared_ptr<config::ConfigStore> store,
                                           StreamMode to) {
  std::function<void(config::AppConfig&)> change = [to](config::AppConfig& c) {
    c.stream.mode = to;
  };
  auto saved = co_await store->update_app_config(std::move(change));
  co_return saved;
}

// The old side stops first, so that the device is free when the new one opens it. Trouble while
// stopping is logged and passed over. A failed start or initialization ends the transaction with
// that error before the mode is saved, so the config store keeps the earlier choice. `m` and `id`
// are taken by value because the coroutine still needs them after it has been suspended.
asio::awaitable<Result<>> run_transaction(std::shared_ptr<VideoStreamManager> m, std::string id,
                                          StreamMode from, StreamMode to) {
  log().info("Switching video mode: {} -> {}", stream_mode_log_name(from),
             stream_mode_log_name(to));
  auto to_name = co_await m->current_stream_mode_name(to);
  auto from_name = co_await m->current_stream_mode_name(from);
  m->publish_stream_event(StreamModeChanged{id, to_name, from_name});
  const auto& streamer = m->streamer();
  if (from == StreamMode::mjpeg) {
    log().info("Stopping MJPEG streaming");
    // Offline before the wake-up, so that clients woken here already find the handler offline.
    streamer->mjpeg_handler()->set_online(false);
    streamer->mjpeg_handler()->wake_clients();
    auto stopped = co_await stop_video_streaming(streamer);
    if (!stopped) log().warn("Error stopping MJPEG streamer: {}", stopped.error().message());
  } else if (m->webrtc()) {
    log().info("Closing all WebRTC sessions and releasing capture device");
    auto closed = co_await m->webrtc()->close_all_and_release();
    if (closed > 0) log().info("Closed {} WebRTC sessions", closed);
  }
  // Set between stop and start: callbacks that read the mode, such as a device loss or a capture
  // restart, act for the old side until it has been stopped and for the new one afterwards. A
  // failure below does not turn the mode back.
  m->set_mode(to);
  if (to == StreamMode::mjpeg) {
    log().info("Starting MJPEG streaming");
    co_await choose_mjpeg_format(streamer);
    auto started = co_await start_video_streaming(streamer);
    if (!started) {
      log().error("Failed to start MJPEG streamer: {}", started.error().message());
      co_return fail(std::move(started.error()));
    }
  } else {
    log().info("Activating WebRTC mode");
    // The streamer is only initialized here, not started: that gives the WebRTC side a device and
    // settings to capture with, while its own pipeline does the capturing.
    if (streamer->state() == StreamerState::Uninitialized) {
      log().info("Initializing video capture for WebRTC");
      auto init = co_await init_video_streamer(streamer);
      if (!init) {
        log().error("Failed to initialize video capture for WebRTC: {}", init.error().message());
        co_return fail(std::move(init.error()));
      }
    }
    co_await sync_webrtc_capture_source(m, "for WebRTC mode");
    if (m->webrtc()) {
      auto codec = co_await m->webrtc()->video_codec();
      bool hardware = co_await m->webrtc()->is_hardware_encoded();
      m->publish_stream_event(StreamWebrtcReady{id, std::string(codec::name(codec)), hardware});
    }
    log().info("WebRTC mode activated (sessions created on-demand)");
  }
  // Saving comes last and its failure is only a warning: the running mode stays switched and just
  // the stored one lags behind.
  if (auto store = m->config_store()) {
    auto saved = co_await persist_mode(std::move(store), to);
    if (!saved) log().warn("Failed to persist stream mode to config: {}", saved.error().message());
  }
  log().info("Video mode switched to {}", stream_mode_log_name(to));
  co_return Result<>{};
}

// The device record the streamer holds, as the WebRTC side builds its pipeline from it.
asio::awaitable<bool> hand_device_to_webrtc(std::shared_ptr<VideoStreamer> streamer,
                                            std::shared_ptr<webrtc::WebRtcStreamControl> webrtc,
                                            StreamerConfig config) {
  // False means that no device path is configured and nothing was handed over. A path without a
  // device record still counts: sub-device, bridge kind and driver then go out empty.
  if (!config.device_path) co_return false;
  auto device = streamer->current_device();
  std::optional<std::string> subdev, kind, driver;
  if (device) {
    subdev = device->subdev;
    kind = device->bridge_kind;
    driver = device->driver;
  }
  co_await webrtc->set_capture_device(*config.device_path, config.jpeg_quality, std::move(subdev),
                                      std::move(kind), std::move(driver));
  co_return true;
}

// A lost device is back (re-probed into the streamer): capture starts again on the side of the
// mode in force. In WebRTC mode the sessions' pipeline captures, with the geometry it negotiates,
// and the streamer stays ready for a switch to MJPEG.
asio::awaitable<Result<>> restart_capture_in_mode(std::shared_ptr<VideoStreamManager> m,
                                                  std::shared_ptr<VideoStreamer> streamer) {
  // A manager already gone, a missing WebRTC side and MJPEG mode all lead to the streamer's own
  // restart.
  if (!m || !m->webrtc() || m->mode() != StreamMode::webrtc) {
    auto restarted = co_await restart_capture(std::move(streamer));
    co_return restarted;
  }
  auto webrtc = m->webrtc();
  auto config = streamer->current_capture_config();
  // The device goes over before the sessions reconnect, because the pipeline they get is built
  // from this record. If reconnecting fails, the error returns to the caller and Ready is not
  // published.
  co_await hand_device_to_webrtc(streamer, webrtc, config);
  auto reattached = co_await webrtc->reconnect_sessions_to_pipeline("device recovery");
  if (!reattached) co_return fail(std::move(reattached.error()));
  streamer->set_state_and_publish(StreamerState::Ready);
  co_return Result<>{};
}

// The WebRTC pipeline stopped on a lost device: the streamer's recovery finds it again, as in
// MJPEG mode, and hands it back through `restart_capture_in_mode`.
void on_webrtc_device_lost(const std::weak_ptr<VideoStreamManager>& weak, std::string reason) {
  auto m = weak.lock();
  if (!m) return;
  // Outside WebRTC mode the pipeline served other subscribers; the next one builds it again.
  if (m->mode() != StreamMode::webrtc) {
    log().debug("Shared pipeline lost its device outside WebRTC mode: {}", reason);
    return;
  }
  const auto& streamer = m->streamer();
  auto path = streamer->current_capture_config().device_path;
  streamer->report_device_lost(std::move(path), std::move(reason));
}

}  // namespace

asio::awaitable<void> run_mode_switch(std::shared_ptr<VideoStreamManager> m, std::string id,
                                      StreamMode from, StreamMode to) {
  // A failed transaction leaves by the same way as a good one: StreamModeReady is still published
  // with the mode the manager then holds, so a listener following this id hears an end. An
  // exception skips these steps and is dealt with where the task is spawned.
  auto done = co_await run_transaction(m, id, from, to);
  if (!done) log().error("Mode switch transaction {} failed: {}", id, done.error().message());
  auto name = co_await m->current_stream_mode_name(m->mode());
  m->publish_stream_event(StreamModeReady{id, name});
  // The id is cleared while `switching_` is still set. The other way round, a new request could
  // win the flag and store its own id, which this line would then erase.
  m->set_transition_id(std::nullopt);
  m->switching_.store(false);
}

std::shared_ptr<VideoStreamManager> VideoStreamManager::create(
    std::shared_ptr<VideoStreamer> streamer, std::shared_ptr<webrtc::WebRtcStreamControl> webrtc) {
  std::shared_ptr<VideoStreamManager> manager(
      new VideoStreamManager(std::move(streamer), std::move(webrtc)));
  // The manager holds the streamer and the WebRTC side, and they hold these callbacks: a strong
  // pointer inside would form a cycle that is never freed. A callback that outlives the manager
  // does nothing or, for the capture restart, falls back to the streamer alone.
  std::weak_ptr<VideoStreamManager> weak = manager;
  manager->streamer_->set_capture_restart([weak](std::shared_ptr<VideoStreamer> s) {
    return restart_capture_in_mode(weak.lock(), std::move(s));
  });
  if (manager->webrtc_) {
    manager->webrtc_->set_device_loss_handler(
        [weak](std::string reason) { on_webrtc_device_lost(weak, std::move(reason)); });
    // One record of the last state event for both capture paths: a pipeline's "streaming" after
    // the streamer's "device_busy" is heard, a repeat of either is not.
    std::weak_ptr<VideoStreamer> streamer = manager->streamer_;
    manager->webrtc_->set_state_publisher([streamer](StreamStateChanged event, bool first) {
      if (auto s = streamer.lock()) s->publish_streamer_event(std::move(event), first);
    });
  }
  return manager;
}

config::StreamMode VideoStreamManager::mode() const {
  std::shared_lock lock(mutex_);
  return mode_;
}

void VideoStreamManager::set_mode(config::StreamMode mode) {
  std::unique_lock lock(mutex_);
  mode_ = mode;
}

void VideoStreamManager::set_event_bus(std::shared_ptr<EventBus> bus) {
  std::unique_lock lock(mutex_);
  events_ = std::move(bus);
}

void VideoStreamManager::set_config_store(std::shared_ptr<config::ConfigStore> store) {
  std::unique_lock lock(mutex_);
  config_store_ = std::move(store);
}

std::shared_ptr<config::ConfigStore> VideoStreamManager::config_store() const {
  std::shared_lock lock(mutex_);
  return config_store_;
}

std::optional<std::string> VideoStreamManager::transition_id() const {
  std::shared_lock lock(mutex_);
  return transition_id_;
}

void VideoStreamManager::set_transition_id(std::optional<std::string> id) {
  std::unique_lock lock(mutex_);
  transition_id_ = std::move(id);
}

void VideoStreamManager::publish_stream_event(SystemEvent event) const {
  std::shared_ptr<EventBus> bus;
  {
    // Only the pointer is copied under the lock. Publishing happens after its release, so a
    // listener that calls one of the manager's setters cannot deadlock on the mutex.
    std::shared_lock lock(mutex_);
    bus = events_;
  }
  if (bus) bus->publish(std::move(event));
}

asio::awaitable<std::string> VideoStreamManager::current_stream_mode_name(config::StreamMode mode) {
  // In WebRTC mode the name is the codec's, with H.264 assumed when there is no WebRTC side to
  // ask. The argument counts, not the mode in force, which lets a switch name both its ends.
  if (mode == config::StreamMode::mjpeg) co_return "mjpeg";
  if (!webrtc_) co_return std::string(codec::name(VideoCodecType::h264));
  auto codec = co_await webrtc_->video_codec();
  co_return std::string(codec::name(codec));
}

std::string_view stream_mode_log_name(config::StreamMode mode) {
  return mode == config::StreamMode::mjpeg ? "Mjpeg" : "WebRTC";
}

asio::awaitable<void> init_stream_manager(std::shared_ptr<VideoStreamManager> manager,
                                          config::StreamMode mode) {
  log().info("Initializing video stream manager with mode: {}", stream_mode_log_name(mode));
  // Sets the mode directly, without the events, the transition id or the saving that a switch
  // brings. A failed initialization is only warned about: later paths that need capture check for
  // Uninitialized and try again.
  manager->set_mode(mode);
  const auto& streamer = manager->streamer();
  if (streamer->state() != StreamerState::Uninitialized) co_return;
  auto init = co_await init_video_streamer(streamer);
  if (init) co_return;
  if (mode == config::StreamMode::mjpeg)
    log().warn("Failed to auto-initialize MJPEG streamer: {}", init.error().message());
  else
    log().warn("Failed to auto-initialize video capture for WebRTC: {}", init.error().message());
}

asio::awaitable<Result<ModeSwitchOutcome>> request_mode_switch(
    std::shared_ptr<VideoStreamManager> m, config::StreamMode new_mode) {
  const auto current = m->mode();
  // Asking for the mode in force is not an error. For WebRTC it doubles as an ensure: capture is
  // initialized if needed and the settings are handed over again. For MJPEG nothing is touched.
  // Neither case takes `switching_`.
  if (current == new_mode) {
    log().debug("Already in {} mode, no switch needed", stream_mode_log_name(new_mode));
    if (new_mode == StreamMode::webrtc) {
      if (m->streamer()->state() == StreamerState::Uninitialized) {
        log().info("Initializing video capture for WebRTC (ensure)");
        auto init = co_await init_video_streamer(m->streamer());
        if (!init) {
          log().error("Failed to initialize video capture: {}", init.error().message());
          co_return fail(std::move(init.error()));
        }
      }
      co_await sync_webrtc_capture_source(m, "for WebRTC ensure");
    }
    co_return ModeSwitchOutcome{};
  }
  bool expected = false;
  // The exchange lets one request through at a time. One that comes while a switch runs starts
  // nothing, even if it asks for another mode. The flag stays set until the spawned task ends.
  if (!m->switching_.compare_exchange_strong(expected, true)) {
    log().debug("Mode switch already in progress, ignoring duplicate request");
    co_return ModeSwitchOutcome{m->transition_id(), false, true};
  }
  auto id = auth::new_uuid_v4();
  m->set_transition_id(id);
  auto to_name = co_await m->current_stream_mode_name(new_mode);
  auto from_name = co_await m->current_stream_mode_name(current);
  m->publish_stream_event(StreamModeSwitching{id, to_name, from_name});
  // The caller gets its answer while the switch still runs; the rest is told by events. The strand
  // keeps the task's steps from overlapping, and the captured `m` keeps the manager alive until
  // the completion handler has run.
  asio::co_spawn(asio::make_strand(m->streamer()->env().executor),
                 run_mode_switch(m, id, current, new_mode), [m](std::exception_ptr e) {
                   if (!e) return;
                   // The task ended early: let a later request retry.
                   log().error("Mode switch task failed");
                   m->set_transition_id(std::nullopt);
                   m->switching_.store(false);
                 });
  co_return ModeSwitchOutcome{id, true, true};
}

asio::awaitable<bool> hand_capture_to_webrtc(std::shared_ptr<VideoStreamer> streamer,
                                             std::shared_ptr<webrtc::WebRtcStreamControl> webrtc,
                                             StreamerConfig config) {
  // The result speaks only of the device: false can still mean that size, format and rate were
  // handed over.
  co_await webrtc->set_video_config(config.resolution.width, config.resolution.height,
                                    config.format, config.fps);
  auto handed = co_await hand_device_to_webrtc(std::move(streamer), std::move(webrtc), config);
  co_return handed;
}

namespace {

asio::awaitable<void> reconnect_session_audio(std::shared_ptr<VideoStreamManager> manager) {
  auto webrtc = manager->webrtc();
  if (webrtc) co_await webrtc->start_session_audio_receivers();
}

}  // namespace

std::function<void()> audio_recovered_hook(std::weak_ptr<VideoStreamManager> manager) {
  return [weak = std::move(manager)] {
    auto m = weak.lock();
    if (!m) return;
    // Read into a local first: `m` is moved in the call below, and the order in which its
    // arguments are evaluated is not fixed.
    auto executor = m->streamer()->env().executor;
    asio::co_spawn(asio::make_strand(executor), reconnect_session_audio(std::move(m)),
                   asio::detached);
  };
}

asio::awaitable<void> sync_webrtc_capture_source(std::shared_ptr<VideoStreamManager> manager,
                                                 std::string reason) {
  auto webrtc = manager->webrtc();
  if (!webrtc) co_return;
  auto config = manager->streamer()->current_capture_config();
  log().info("Syncing WebRTC capture source {}: {}x{} {} @ {}fps", reason, config.resolution.width,
             config.resolution.height, pixel_format_name(config.format), config.fps);
  auto handed = co_await hand_capture_to_webrtc(manager->streamer(), std::move(webrtc), config);
  if (!handed) log().warn("No capture device configured while syncing WebRTC capture source");
}

asio::awaitable<std::optional<pipeline::FrameReceiver>> subscribe_encoded_frames(
    std::shared_ptr<VideoStreamManager> manager) {
  const auto& streamer = manager->streamer();
  // The mode is not asked about, so frames can be subscribed to while MJPEG is in force too. An
  // empty result covers each failure handled here: no WebRTC side, failed initialization, no
  // device path, or a pipeline that does not start.
  if (!manager->webrtc()) co_return std::nullopt;
  if (streamer->state() == StreamerState::Uninitialized) {
    log().info("Initializing video capture for encoded frame subscription");
    auto init = co_await init_video_streamer(streamer);
    if (!init) {
      log().warn("Failed to initialize video capture for encoded frames: {}",
                 init.error().message());
      co_return std::nullopt;
    }
  }
  auto config = streamer->current_capture_config();
  co_await sync_webrtc_capture_source(manager, "for encoded frame subscription");
  // The sync above only warns when no device is configured, so the path is checked here before a
  // pipeline is asked for.
  if (!config.device_path) co_return std::nullopt;
  auto pipeline = co_await manager->webrtc()->ensure_video_pipeline();
  if (!pipeline) {
    log().warn("Failed to start shared video pipeline: {}", pipeline.error().message());
    co_return std::nullopt;
  }
  auto receiver = (*pipeline)->subscribe();
  co_return receiver;
}

asio::awaitable<Result<>> set_stream_codec(std::shared_ptr<VideoStreamManager> manager,
                                           codec::VideoCodecType codec) {
  if (!manager->webrtc()) co_return fail(AppError::video("WebRTC streamer not available"));
  co_return co_await manager->webrtc()->set_video_codec(codec);
}

asio::awaitable<Result<>> request_stream_keyframe(std::shared_ptr<VideoStreamManager> manager) {
  // The null check comes first, so the request is made only with a WebRTC side; its false is
  // reported as no pipeline running.
  if (!manager->webrtc() || !manager->webrtc()->request_pipeline_keyframe())
    co_return fail(AppError::video("No shared video pipeline running"));
  co_return Result<>{};
}

asio::awaitable<Result<>> ensure_streamer_started(std::shared_ptr<VideoStreamManager> manager) {
  const auto& streamer = manager->streamer();
  // MJPEG mode starts streaming here. WebRTC mode gets no further than initialized capture and
  // synced settings, so success there does not mean that frames flow.
  if (manager->mode() == config::StreamMode::mjpeg) {
    auto started = co_await start_video_streaming(streamer);
    co_return started;
  }
  if (streamer->state() == StreamerState::Uninitialized) {
    auto init = co_await init_video_streamer(streamer);
    if (!init) co_return fail(init.error());
  }
  co_await sync_webrtc_capture_source(manager, "before start");
  co_return Result<>{};
}

namespace {

// The sessions kept across a config change get the rebuilt pipeline; the state said while it
// applied ("device_busy") gives way to the streamer's own, so that consoles drop their notice.
asio::awaitable<void> resume_webrtc_sessions(std::shared_ptr<VideoStreamManager> manager,
                                             std::string reason) {
  auto reconnected = co_await manager->webrtc()->reconnect_sessions_to_pipeline(reason);
  // Ready is published below even when no session was there to reconnect, but not after a failure.
  if (!reconnected) {
    log().warn("Failed to reconnect WebRTC sessions after {}: {}", reason,
               reconnected.error().message());
    co_return;
  }
  if (*reconnected > 0) log().info("Reconnected {} WebRTC sessions after {}", *reconnected, reason);
  manager->streamer()->set_state_and_publish(StreamerState::Ready);
}

}  // namespace

asio::awaitable<Result<>> apply_video_config(std::shared_ptr<VideoStreamManager> manager,
                                             std::string device, PixelFormat format,
                                             std::uint32_t width, std::uint32_t height,
                                             std::uint32_t fps) {
  // Mode and WebRTC side are read once, so the release before the change and the resume after it
  // stay paired even if the mode switches in between. WebRTC mode without a WebRTC side counts as
  // not WebRTC: the settings are applied and nothing is restarted.
  const auto mode = manager->mode();
  const auto& webrtc = manager->webrtc();
  auto mode_name = co_await manager->current_stream_mode_name(mode);
  log().info("Applying video config: {} {} {}x{} @ {} fps (mode: {})", device,
             pixel_format_name(format), width, height, fps, mode_name);
  const bool webrtc_mode = mode == config::StreamMode::webrtc && webrtc;
  if (webrtc_mode) {
    // Also for unchanged settings: capture is reopened below, so nothing may hold the device.
    // The sessions stay and play on from the new pipeline.
    co_await webrtc->release_pipeline();
    log().info("WebRTC pipeline stopped for the config change, sessions kept");
  }
  auto applied =
      co_await apply_streamer_config(manager->streamer(), device, format, width, height, fps);
  if (!applied) {
    // The old settings stand: the sessions play on with them.
    if (webrtc_mode) co_await resume_webrtc_sessions(manager, "failed video config change");
    co_return fail(AppError::video(
        fmt::format("Failed to apply video config: {}", applied.error().message())));
  }
  if (!webrtc_mode) {
    if (mode == config::StreamMode::mjpeg) {
      // The new settings are in place by now, so a failed start is logged and the call still
      // succeeds.
      auto started = co_await ensure_streamer_started(manager);
      if (started)
        log().info("Streamer started after config change");
      else
        log().warn("Failed to start streamer after config change: {}", started.error().message());
    }
    co_return Result<>{};
  }
  // Read back because the streamer may hold other values than asked for: if a request for 60 fps
  // ends as 30, the WebRTC side must be given 30, or its settings would not match the capture.
  auto actual = manager->streamer()->current_capture_config();
  if (actual.format != format || actual.resolution.width != width ||
      actual.resolution.height != height || actual.fps != fps)
    log().info("Actual capture config differs from requested, updating WebRTC: {}x{} {} @ {}fps",
               actual.resolution.width, actual.resolution.height, pixel_format_name(actual.format),
               actual.fps);
  // The pipeline is stopped: this only records the settings it is rebuilt with.
  co_await webrtc->set_video_config(actual.resolution.width, actual.resolution.height,
                                    actual.format, actual.fps);
  if (actual.device_path) log().info("Configuring direct capture for WebRTC after config change");
  auto handed = co_await hand_device_to_webrtc(manager->streamer(), webrtc, actual);
  if (!handed) log().warn("No capture device configured for WebRTC after config change");
  // Comes after settings and device are recorded, as the rebuilt pipeline takes both. A failed
  // reconnect is only logged, and StreamWebrtcReady follows in either case, without a transition
  // id because no mode switch is involved.
  co_await resume_webrtc_sessions(manager, "video config change");
  auto codec = co_await webrtc->video_codec();
  bool hardware = co_await webrtc->is_hardware_encoded();
  manager->publish_stream_event(
      StreamWebrtcReady{std::nullopt, std::string(codec::name(codec)), hardware});
  co_return Result<>{};
}

StreamCodecConstraints current_codec_constraints(const VideoStreamManager& manager) {
  auto store = manager.config_store();
  // Without a store the constraints are those of a default `AppConfig`.
  if (!store) return compute_codec_constraints(config::AppConfig{});
  return compute_codec_constraints(*store->get_app_config());
}

asio::awaitable<Result<std::optional<std::string>>> enforce_codec_constraints(
    std::shared_ptr<VideoStreamManager> manager) {
  auto constraints = current_codec_constraints(*manager);
  const auto& webrtc = manager->webrtc();
  // The codec to move to if the present one is not allowed: the locked one if there is a lock,
  // else the first allowed, else H.264 when the list is empty.
  auto target = constraints.locked_codec
                    ? *constraints.locked_codec
                    : (constraints.allowed_codecs.empty() ? VideoCodecType::h264
                                                          : constraints.allowed_codecs.front());
  if (manager->mode() == config::StreamMode::mjpeg) {
    if (constraints.allow_mjpeg || !webrtc) co_return std::nullopt;
    // The codec is set before the switch is requested, so that the events of the switch already
    // name the target. The request returns while the switch runs, so the text can reach the caller
    // before WebRTC mode is in force.
    auto set = co_await webrtc->set_video_codec(target);
    if (!set) co_return fail(std::move(set.error()));
    auto switched = co_await request_mode_switch(manager, config::StreamMode::webrtc);
    if (!switched) co_return fail(std::move(switched.error()));
    co_return fmt::format("Auto-switched from MJPEG to {} due to codec lock", codec::name(target));
  }
  if (!webrtc) co_return std::nullopt;
  auto current = co_await webrtc->video_codec();
  if (is_codec_allowed(constraints, current)) co_return std::nullopt;
  auto set = co_await webrtc->set_video_codec(target);
  if (!set) co_return fail(std::move(set.error()));
  co_return fmt::format("Auto-switched codec from {} to {} due to codec lock", codec::name(current),
                        codec::name(target));
}

asio::awaitable<StreamerStats> get_streamer_stats(std::shared_ptr<VideoStreamManager> manager) {
  co_return manager->streamer()->get_streamer_stats();
}

std::optional<std::string> webrtc_no_signal_reason(const VideoStreamManager& manager) {
  // The pipeline's word counts only while the streamer is Ready in WebRTC mode. An empty result
  // does not prove a signal: it also stands for no notification yet or a last state such as
  // "device_busy".
  if (manager.mode() != config::StreamMode::webrtc || !manager.webrtc() ||
      manager.streamer()->state() != StreamerState::Ready)
    return std::nullopt;
  auto last = manager.webrtc()->pipeline_capture_state();
  if (!last || last->state != "no_signal") return std::nullopt;
  return last->reason.value_or("no_signal");
}

asio::awaitable<DeviceInfo::Video> collect_video_info(std::shared_ptr<VideoStreamManager> manager) {
  auto stats = co_await get_streamer_stats(manager);
  const auto& streamer = manager->streamer();
  auto state = streamer->state();
  auto device = streamer->current_device();
  DeviceInfo::Video video;
  video.available = state != StreamerState::Uninitialized;
  if (device) video.device = device->path;
  if (stats.format) video.format = std::string(pixel_format_name(*stats.format));
  if (stats.resolution)
    video.resolution = std::pair{stats.resolution->width, stats.resolution->height};
  video.fps = stats.target_fps;
  video.online = state == StreamerState::Streaming;
  // In WebRTC mode the shared pipeline captures while the streamer itself stays ready: a running
  // pipeline is a live capture, unless it reports no signal (a target asleep, a cable out).
  bool pipeline_no_signal = false;
  if (state == StreamerState::Ready && manager->mode() == config::StreamMode::webrtc &&
      manager->webrtc()) {
    // Having a rate at all marks a running pipeline; the value is not looked at, so 0 fps still
    // counts as online here.
    video.online = (co_await manager->webrtc()->pipeline_current_fps()).has_value();
    pipeline_no_signal = video.online && webrtc_no_signal_reason(*manager).has_value();
    if (pipeline_no_signal) video.online = false;
  }
  video.stream_mode = co_await manager->current_stream_mode_name(manager->mode());
  video.config_changing = streamer->config_changing();
  // Error outranks a missing signal. The range test relies on the order of the enumerators: a
  // state added between NoSignal and UvcCaptureStall is reported as no signal too.
  if (state == StreamerState::Error)
    video.error = "Video stream error";
  else if ((state >= StreamerState::NoSignal && state <= StreamerState::UvcCaptureStall) ||
           pipeline_no_signal)
    video.error = "No video signal";
  co_return video;
}

}  // namespace tessery::video
