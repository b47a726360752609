/*
 * Runs one shared capture and encode pipeline and the viewer sessions that subscribe to it. Builds
 * go one at a time through create_shared_pipeline(), which also spawns a monitor; when the
 * pipeline stops, the monitor clears the slot and may start a recovery or a rebuild that
 * re-attaches the sessions. mutex_ guards the settings, hooks and pipeline slot in short sections
 * that never span an await, while the session map has its own awaitable lock. Each session made by
 * new_session() gets a watcher that closes it once it is dead or its login has ended.
 */
#include "webrtc/webrtc_streamer.hpp"

#include "auth/user_store.hpp"
#include "utils/log.hpp"
#include "utils/notify.hpp"
#include "video/codec/registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tessery::webrtc {
namespace {

utils::Logger& log() {
  static auto l = utils::get_logger("tessery::webrtc::streamer");
  return *l;
}

using video::codec::VideoCodecType;
namespace pipeline = video::pipeline;

std::string_view codec_display(VideoCodecType codec) {
  switch (codec) {
    case VideoCodecType::h264:
      return "H264";
    case VideoCodecType::vp8:
      return "VP8";
    case VideoCodecType::vp9:
      return "VP9";
    case VideoCodecType::h265:
      return "H265";
  }
  return "H264";
}

std::string preset_display(const pipeline::BitratePreset& p) {
  switch (p.kind) {
    case pipeline::BitratePresetKind::Speed:
      return "Speed (1 Mbps)";
    case pipeline::BitratePresetKind::Balanced:
      return "Balanced (4 Mbps)";
    case pipeline::BitratePresetKind::Quality:
      return "Quality (8 Mbps)";
    case pipeline::BitratePresetKind::Custom:
      return fmt::format("Custom ({} kbps)", p.custom_kbps);
  }
  return "Balanced (4 Mbps)";
}

// On a strand of its own, as every task on the pool's executor that may await two things at once.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // Nobody awaits the task, so an exception that leaves it ends here, in the log. Each call makes
  // a new strand: the steps of one task never overlap, but two spawned tasks may run at the same
  // time.
  asio::co_spawn(asio::make_strand(ex), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log().error("WebRTC task failed: {}", ex.what());
    } catch (...) {
      log().error("WebRTC task failed");
    }
  });
}

// Stops the pipeline and waits for its threads, off the runtime.
asio::awaitable<void> release_off_runtime(utils::BlockingPool* pool, PipelinePtr p,
                                          std::chrono::milliseconds wait) {
  if (!p) co_return;
  // The reference moves into the job and is reset there, so that its release, like the blocking
  // wait, happens on a pool thread.
  auto job = pool->run([p = std::move(p), wait]() mutable {
    p->stop_and_wait(wait);
    p.reset();
  });
  co_await std::move(job);
}

// Drops one reference; the last one joins the pipeline's threads, so it never goes on a thread
// of the runtime.
void drop_reference(utils::BlockingPool* pool, PipelinePtr p) {
  if (!p) return;
  if (!pool->submit([p = std::move(p)]() mutable { p.reset(); })) p.reset();
}

asio::awaitable<void> monitor_pipeline(std::weak_ptr<WebRtcStreamer> streamer,
                                       std::weak_ptr<SharedVideoPipeline> pipeline,
                                       utils::WatchReceiver<bool> running);

}  // namespace

// Only the custom kind carries a rate; the others pass 0 and are told apart by their kind alone.
video::pipeline::BitratePreset pipeline_bitrate_preset(const config::BitratePreset& preset) {
  using K = config::BitratePreset::Kind;
  using P = video::pipeline::BitratePresetKind;
  switch (preset.kind) {
    case K::speed:
      return {P::Speed, 0};
    case K::balanced:
      return {P::Balanced, 0};
    case K::quality:
      return {P::Quality, 0};
    case K::custom:
      return {P::Custom, preset.custom_kbps};
  }
  return {};
}

// The cast goes by number, so the two EncoderType enums must give the same values to the same
// encoders.
std::optional<video::codec::EncoderBackend> encoder_backend_of(config::EncoderType type) {
  return video::codec::preferred_backend(static_cast<video::codec::EncoderType>(type));
}

// None covers both "no preference" and "preferred, but not among the available backends". Code
// that reads the setting, such as is_hardware_encoded(), then takes the registry's best encoder.
std::optional<video::codec::EncoderBackend> usable_encoder_backend(
    const video::codec::EncoderRegistry& registry, config::EncoderType type) {
  const auto backend = encoder_backend_of(type);
  if (!backend) return std::nullopt;
  const auto present = registry.available_backends();
  if (std::ranges::find(present, *backend) == present.end()) return std::nullopt;
  return backend;
}

std::string_view state_name(SessionConnectionState state) {
  static constexpr std::string_view kNames[] = {"new",          "connecting", "connected",
                                                "disconnected", "failed",     "closed"};
  // The enumerator's value is the index, so the names must keep the order of the enum: value 2
  // gives "connected".
  return kNames[static_cast<int>(state)];
}

// The streamer must be owned by a shared_ptr from the start, since its tasks and session callbacks
// are made from weak_from_this() and shared_from_this().
std::shared_ptr<WebRtcStreamer> WebRtcStreamer::create(WebRtcStreamerEnv env,
                                                       WebRtcVideoSettings settings,
                                                       VideoCodecType codec) {
  return std::shared_ptr<WebRtcStreamer>(new WebRtcStreamer(std::move(env), settings, codec));
}

// A pipeline that is already built goes on with the bus its state callback copied; the new one
// reaches the callbacks made after this call.
asio::awaitable<void> WebRtcStreamer::set_event_bus(std::shared_ptr<EventBus> bus) {
  std::lock_guard lock(mutex_);
  bus_ = std::move(bus);
  co_return;
}

WebRtcVideoSettings WebRtcStreamer::video_settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::optional<pipeline::CaptureSource> WebRtcStreamer::capture_source() const {
  std::lock_guard lock(mutex_);
  return capture_;
}

asio::awaitable<void> WebRtcStreamer::set_video_config(std::uint32_t width, std::uint32_t height,
                                                       video::PixelFormat format,
                                                       std::uint32_t fps) {
  auto current = video_settings();
  // Settings equal in all four values must not restart anything, or a repeated call would
  // interrupt every viewer. The stored geometry may be the negotiated one, see
  // align_geometry_to_capture().
  if (current.width == width && current.height == height && current.format == format &&
      current.fps == fps) {
    log().trace("Video config unchanged: {}x{} {} @ {} fps", width, height,
                video::pixel_format_name(format), fps);
    co_return;
  }
  log().info("Video config changed, restarting pipeline: {}x{} {} @ {} fps", width, height,
             video::pixel_format_name(format), fps);
  bool was_running;
  {
    std::lock_guard lock(mutex_);
    // Read before drop_pipeline(), which empties the slot and with it the answer.
    was_running = pipeline_ != nullptr;
  }
  // The old pipeline is gone before the settings change, so the one built next is the first to
  // read the new values and finds the device released.
  co_await drop_pipeline(std::chrono::seconds(3));
  WebRtcVideoSettings s;
  {
    std::lock_guard lock(mutex_);
    settings_.width = width;
    settings_.height = height;
    settings_.format = format;
    settings_.fps = fps;
    s = settings_;
  }
  log().info("WebRTC config updated: {}x{} {} @ {} fps, {}", width, height,
             video::pixel_format_name(format), fps, preset_display(s.bitrate_preset));
  // The sessions stay: closed, their viewers would hear nothing until ICE gave up. They play on
  // from the pipeline built with the new settings.
  if (!was_running) co_return;
  // Without sessions this builds nothing; the pipeline then comes with the next add_session() or
  // ensure_video_pipeline().
  auto reconnected = co_await reconnect_sessions_to_pipeline("video config change");
  if (!reconnected)
    log().warn("Failed to reconnect sessions after video config change: {}",
               reconnected.error().message());
}

asio::awaitable<void> WebRtcStreamer::set_capture_device(std::string path,
                                                         std::uint8_t jpeg_quality,
                                                         std::optional<std::string> subdev,
                                                         std::optional<std::string> bridge_kind,
                                                         std::optional<std::string> driver) {
  // Logged before the strings are moved into the source below.
  log().debug("Setting direct capture device for WebRTC: {} (subdev={}, kind={}, driver={})", path,
              subdev.value_or("none"), bridge_kind.value_or("none"), driver.value_or("none"));
  (void)jpeg_quality;  // the pipeline encodes no JPEG
  pipeline::CaptureSource source;
  source.device_path = std::move(path);
  source.subdev_path = std::move(subdev);
  source.bridge_name = std::move(bridge_kind);
  std::lock_guard lock(mutex_);
  // Replaces the whole source but leaves a running pipeline alone: the new path is read by the
  // next create_shared_pipeline().
  capture_ = std::move(source);
  co_return;
}

asio::awaitable<VideoCodecType> WebRtcStreamer::video_codec() {
  std::lock_guard lock(mutex_);
  co_return codec_;
}

asio::awaitable<bool> WebRtcStreamer::is_hardware_encoded() {
  VideoCodecType codec;
  std::optional<video::codec::EncoderBackend> backend;
  {
    std::lock_guard lock(mutex_);
    codec = codec_;
    backend = settings_.encoder_backend;
  }
  auto format = video::codec::to_encoder_format(codec);
  // A check given in the environment takes the place of the registry, so no detection runs.
  if (env_.hardware_check) co_return env_.hardware_check(format);
  // The first use of the registry runs the encoder detection, which blocks.
  auto job = env_.blocking->run([format, backend] {
    const auto& registry = video::codec::EncoderRegistry::global();
    // A backend set by hand is asked for this format only; without one the registry's best encoder
    // decides. No encoder at all counts as not hardware.
    auto chosen = backend ? registry.encoder_for_backend(format, *backend)
                          : registry.best_encoder(format, false);
    return chosen && chosen->is_hardware;
  });
  bool hardware = co_await std::move(job);
  co_return hardware;
}

asio::awaitable<std::size_t> WebRtcStreamer::session_count() {
  auto sessions = co_await sessions_.read();
  co_return sessions->size();
}

asio::awaitable<std::optional<float>> WebRtcStreamer::pipeline_current_fps() {
  PipelinePtr p;
  {
    std::lock_guard lock(mutex_);
    p = pipeline_;
  }
  if (!p) co_return std::nullopt;
  co_return p->get_current_fps();
}

asio::awaitable<Result<PipelinePtr>> WebRtcStreamer::ensure_video_pipeline() {
  return create_shared_pipeline();
}

asio::awaitable<Result<PipelinePtr>> WebRtcStreamer::create_shared_pipeline() {
  // Held to the end of the function. Two callers arriving together do not both open the device:
  // the second waits here and then finds the first one's pipeline running below.
  auto guard = co_await build_mutex_.lock();
  if (!guard) co_return fail(AppError::video("Pipeline creation cancelled"));
  PipelinePtr stale;
  pipeline::SharedVideoPipelineConfig config;
  std::optional<pipeline::CaptureSource> source;
  VideoCodecType codec;
  {
    std::lock_guard lock(mutex_);
    if (pipeline_ && pipeline_->is_running()) co_return pipeline_;
    // A pipeline still in the slot but no longer running is taken out under the lock and released
    // below, before the new one opens the device.
    stale = std::move(pipeline_);
    source = capture_;
    codec = codec_;
    config.bitrate_preset = settings_.bitrate_preset;
    config.width = settings_.width;
    config.height = settings_.height;
    config.fps = settings_.fps;
    config.codec = video::codec::to_encoder_format(codec);
    config.encoder_backend = settings_.encoder_backend;
    config.input_format = settings_.format;
  }
  co_await release_off_runtime(env_.blocking, std::move(stale), std::chrono::seconds(3));
  if (!source) co_return fail(AppError::video("No capture device configured for WebRTC"));
  log().info("Creating shared video pipeline for {}", codec_display(codec));
  auto created = pipeline::SharedVideoPipeline::create(config, env_.pipeline);
  // Before the start: its open may already report no signal.
  created->set_state_callback(state_callback(source->device_path));
  // start() opens the device and may block, so it runs on the pool. The job holds copies of the
  // pipeline reference and the source, independent of this frame.
  auto job = env_.blocking->run([created, source = *source] { return created->start(source); });
  auto started = co_await std::move(job);
  if (!started) {
    co_await release_off_runtime(env_.blocking, std::move(created), std::chrono::seconds(3));
    co_return fail(std::move(started.error()));
  }
  // The device may settle on another geometry than the one asked for. If 1920x1080 was asked and
  // 1280x720 came, the settings become 1280x720, and a later set_video_config() with 1280x720 at
  // the same format and rate changes nothing.
  auto negotiated = created->get_config();
  if (negotiated.width != config.width || negotiated.height != config.height ||
      negotiated.input_format != config.input_format)
    align_geometry_to_capture(negotiated.width, negotiated.height, negotiated.input_format);
  {
    std::lock_guard lock(mutex_);
    // The slot is filled only after a successful start, so a pipeline that failed to start is
    // never handed to another caller.
    pipeline_ = created;
  }
  // Spawned after the slot is filled, because clear_stopped_pipeline() acts only on the pipeline
  // it finds there.
  spawn_monitor(created);
  co_return created;
}

void WebRtcStreamer::spawn_monitor(const PipelinePtr& p) {
  spawn(env_.executor, monitor_pipeline(weak_from_this(), p, p->subscribe_running()));
}

// Empties the slot under the lock and waits outside it. Since the slot no longer holds the
// pipeline, its monitor later finds nothing to clear and starts no recovery: a deliberate drop is
// not taken for a failure. With an empty slot this returns at once.
asio::awaitable<void> WebRtcStreamer::drop_pipeline(std::chrono::milliseconds wait) {
  PipelinePtr old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(pipeline_);
  }
  co_await release_off_runtime(env_.blocking, std::move(old), wait);
}

asio::awaitable<void> WebRtcStreamer::stop_pipeline_if_idle(std::string reason) {
  std::size_t sessions = co_await session_count();
  PipelinePtr p;
  {
    std::lock_guard lock(mutex_);
    p = pipeline_;
  }
  // Subscribers are counted beside sessions because the pipeline can also be handed out by
  // ensure_video_pipeline(), and such a user needs it without any session.
  std::size_t subscribers = p ? p->subscriber_count() : 0;
  if (sessions == 0 && subscribers == 0) {
    log().info("{} stopping video pipeline (sessions={}, subscribers={})", reason, sessions,
               subscribers);
    if (p) p->stop();
  } else {
    log().debug("Keeping video pipeline alive (reason={}, sessions={}, subscribers={})", reason,
                sessions, subscribers);
  }
  // The monitor clears the slot.
  drop_reference(env_.blocking, std::move(p));
}

asio::awaitable<std::size_t> WebRtcStreamer::close_all_sessions() {
  std::size_t count = 0;
  {
    // The write lock is held while the sessions close, so lookups and new sessions wait until the
    // old ones are done.
    auto sessions = co_await sessions_.write();
    auto taken = std::move(*sessions);
    // A moved-from map has no promised content, so it is emptied explicitly.
    sessions->clear();
    count = taken.size();
    for (auto& [id, session] : taken) {
      log().debug("Closing session {}", id);
      // A failed close is logged and the loop goes on; the session still counts in the result and
      // is no longer in the map.
      auto closed = co_await session->close();
      if (!closed) log().warn("Error closing session {}: {}", id, closed.error().message());
    }
  }
  // Must come after the block above: it reads the session count, and that read would wait forever
  // on the write lock this task still held.
  co_await stop_pipeline_if_idle("After close_all_sessions");
  co_return count;
}

// Closing the sessions stops the pipeline only when nobody else subscribes. The drop afterwards
// takes it in any case and waits, so that the device is released for the caller.
asio::awaitable<std::size_t> WebRtcStreamer::close_all_and_release() {
  auto closed = co_await close_all_sessions();
  co_await drop_pipeline(std::chrono::seconds(3));
  co_return closed;
}

asio::awaitable<void> WebRtcStreamer::release_pipeline() {
  co_await drop_pipeline(std::chrono::seconds(3));
}

bool WebRtcStreamer::request_pipeline_keyframe() {
  PipelinePtr p;
  {
    std::lock_guard lock(mutex_);
    p = pipeline_;
  }
  if (!p) return false;
  p->request_keyframe();
  // The slot may have been emptied since the copy was made, which can leave this as the last
  // reference.
  drop_reference(env_.blocking, std::move(p));
  return true;
}

asio::awaitable<Result<>> WebRtcStreamer::set_video_codec(VideoCodecType codec) {
  VideoCodecType old;
  {
    std::lock_guard lock(mutex_);
    old = codec_;
  }
  if (old == codec) co_return Result<>{};
  log().info("Switching video codec from {} to {}", codec_display(old), codec_display(codec));
  bool was_running;
  {
    std::lock_guard lock(mutex_);
    // Asked before the sessions close: once they are gone the idle pipeline is stopped, and its
    // monitor may clear the slot before a later look.
    was_running = pipeline_ != nullptr;
  }
  // Sessions get their codec when they are created and cannot follow a switch, so they are closed
  // rather than re-attached.
  co_await close_all_sessions();
  co_await drop_pipeline(std::chrono::seconds(3));
  bool have_source;
  {
    std::lock_guard lock(mutex_);
    // Set once the old pipeline is gone and before the build below, which reads it. If that build
    // fails, the new codec stays recorded for the next attempt.
    codec_ = codec;
    have_source = capture_.has_value();
  }
  // Rebuilt only when one ran: in MJPEG mode the streamer holds the device, and the next
  // WebRTC start builds the pipeline anyway.
  if (have_source && was_running) {
    auto built = co_await create_shared_pipeline();
    if (!built) co_return fail(std::move(built.error()));
    drop_reference(env_.blocking, std::move(*built));
  }
  log().info("Video codec switched to {}", codec_display(codec));
  co_return Result<>{};
}

void WebRtcStreamer::start_session(const std::shared_ptr<Session>& session, const PipelinePtr& p) {
  log().info("Starting {} session {} with shared encoder",
             video::codec::display_name(session->codec()), session->id());
  // A weak reference: a session must never be the one that joins the pipeline's threads.
  std::weak_ptr<SharedVideoPipeline> weak = p;
  // Each call hands the session a fresh subscription, for a new session as well as for one moved
  // to a rebuilt pipeline. The callback copies the id instead of the session, so a session that
  // stores it does not keep itself alive.
  session->start_video(p->subscribe(), [weak, id = session->id()] {
    if (auto pipeline = weak.lock()) {
      log().info("Requesting keyframe for session {} after reconnect", id);
      pipeline->request_keyframe();
    }
  });
}

// The pipeline comes first, so that a failed build leaves no session behind in the map. The write
// lock is released before the video starts.
asio::awaitable<Result<>> WebRtcStreamer::add_session(std::shared_ptr<Session> session) {
  auto built = co_await create_shared_pipeline();
  if (!built) co_return fail(std::move(built.error()));
  auto p = std::move(*built);
  {
    auto sessions = co_await sessions_.write();
    (*sessions)[session->id()] = session;
  }
  start_session(session, p);
  drop_reference(env_.blocking, std::move(p));
  co_return Result<>{};
}

asio::awaitable<std::shared_ptr<Session>> WebRtcStreamer::find_session(std::string id) {
  // Waits for writers: several viewers signalling at once each take the write lock to add
  // their own session, and a lookup must not take that for "no such session".
  auto sessions = co_await sessions_.read();
  auto it = sessions->find(id);
  co_return it == sessions->end() ? nullptr : it->second;
}

// Extracting the entry hands the map's reference to one caller only. When two close the same id,
// the second gets null, and close_session() then skips the close.
asio::awaitable<std::shared_ptr<Session>> WebRtcStreamer::remove_session(std::string id) {
  auto sessions = co_await sessions_.write();
  auto node = sessions->extract(id);
  co_return node ? std::move(node.mapped()) : nullptr;
}

// Returns copied references, so that callers can go through the sessions, and await in between,
// without holding the map's lock.
asio::awaitable<std::vector<std::shared_ptr<Session>>> WebRtcStreamer::list_sessions() {
  auto sessions = co_await sessions_.read();
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& [id, s] : *sessions) out.push_back(s);
  co_return out;
}

asio::awaitable<Result<std::size_t>> WebRtcStreamer::reconnect_sessions_to_pipeline(
    std::string reason) {
  // Without a recorded device there is nothing to build from, which is a result of 0 and not an
  // error. The same holds for an empty list, so that no device is opened for nobody.
  if (!capture_source()) co_return 0;
  auto list = co_await list_sessions();
  if (list.empty()) co_return 0;
  auto built = co_await create_shared_pipeline();
  if (!built) co_return fail(std::move(built.error()));
  auto p = std::move(*built);
  for (const auto& s : list) {
    log().info("Reconnecting session {} to pipeline after {}", s->id(), reason);
    start_session(s, p);
  }
  drop_reference(env_.blocking, std::move(p));
  co_return list.size();
}

void WebRtcStreamer::align_geometry_to_capture(std::uint32_t width, std::uint32_t height,
                                               video::PixelFormat format) {
  std::shared_ptr<EventBus> bus;
  {
    std::lock_guard lock(mutex_);
    auto& s = settings_;
    // Unchanged geometry returns before the bus is told, so device info is marked dirty only for a
    // real change. The frame rate is not compared or touched here.
    if (s.width == width && s.height == height && s.format == format) return;
    log().info("WebRTC geometry aligned to negotiated capture: {}x{} {} (was {}x{} {})", width,
               height, video::pixel_format_name(format), s.width, s.height,
               video::pixel_format_name(s.format));
    s.width = width;
    s.height = height;
    s.format = format;
    bus = bus_;
  }
  // Called after mutex_ is released, on the copy of the bus taken under it.
  if (bus) bus->mark_device_info_dirty();
}

void WebRtcStreamer::set_device_loss_handler(std::function<void(std::string)> handler) {
  std::lock_guard lock(mutex_);
  device_loss_handler_ = std::move(handler);
}

void WebRtcStreamer::set_state_publisher(
    std::function<void(StreamStateChanged, bool first)> publisher) {
  std::lock_guard lock(mutex_);
  state_publisher_ = std::move(publisher);
}

// Publisher and bus are copied once, when the pipeline is built; setting others later affects the
// next pipeline only. With neither, the callback is empty.
PipelineStateCallback WebRtcStreamer::state_callback(std::string device) const {
  std::function<void(StreamStateChanged, bool)> publisher;
  std::shared_ptr<EventBus> bus;
  {
    std::lock_guard lock(mutex_);
    publisher = state_publisher_;
    bus = bus_;
  }
  // Runs on the capture thread: it holds no reference to this streamer, which owns the pipeline.
  if (!publisher) {
    if (!bus) return {};
    return publish_pipeline_state(std::move(bus), std::move(device));
  }
  // The flag is shared, so copies of the callback use the same one. exchange(false) returns true
  // for the first report and false for those after it, once per pipeline.
  auto first = std::make_shared<std::atomic<bool>>(true);
  return [publisher = std::move(publisher), device = std::move(device), first](
             std::string_view state, std::optional<std::string> reason,
             std::optional<std::uint64_t> next_retry_ms) {
    publisher(StreamStateChanged{std::string{state}, device, std::move(reason), next_retry_ms},
              first->exchange(false));
  };
}

std::optional<pipeline::PipelineStateNotification> WebRtcStreamer::pipeline_capture_state() {
  PipelinePtr p;
  {
    std::lock_guard lock(mutex_);
    p = pipeline_;
  }
  std::optional<pipeline::PipelineStateNotification> state;
  // The last report of a stopped pipeline is stale, so it is given only while the pipeline runs.
  if (p && p->is_running()) state = p->last_state();
  drop_reference(env_.blocking, std::move(p));
  return state;
}

// Takes the streamer as a shared reference, which keeps it alive over the waits. The caller has
// already set recovering_; both ways out clear it, or later device losses would be taken for a
// recovery in progress.
asio::awaitable<void> WebRtcStreamer::recover(std::shared_ptr<WebRtcStreamer> self,
                                              std::string reason) {
  std::function<void(std::string)> handler;
  {
    std::lock_guard lock(self->mutex_);
    // Copied out so that the handler runs without mutex_ and may call back into the streamer.
    handler = self->device_loss_handler_;
  }
  if (handler) {
    // The stream manager's recovery waits for the device, under its old or a new node, as long
    // as it takes, and then re-attaches the sessions.
    handler(std::move(reason));
    self->recovering_.store(false);
    co_return;
  }
  // The device needs a moment after an error before it opens again.
  asio::steady_timer timer(self->env_.executor, std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  auto reconnected = co_await self->reconnect_sessions_to_pipeline(reason);
  if (!reconnected) log().warn("WebRTC video recovery failed: {}", reconnected.error().message());
  self->recovering_.store(false);
}

namespace {

// Holds only weak references while it waits, so the monitor keeps neither the streamer nor the
// pipeline alive. It acts on a change to "not running", passes over other changes, and ends when
// the watch reports no further change or the streamer is gone.
asio::awaitable<void> monitor_pipeline(std::weak_ptr<WebRtcStreamer> weak_streamer,
                                       std::weak_ptr<SharedVideoPipeline> weak_pipeline,
                                       utils::WatchReceiver<bool> running) {
  while (true) {
    bool changed = co_await running.changed();
    if (!changed) break;
    if (running.borrow()) continue;
    log().info("Video pipeline auto-stopped, cleaning up resources");
    auto streamer = weak_streamer.lock();
    if (!streamer) break;
    auto p = weak_pipeline.lock();
    auto outcome = co_await streamer->clear_stopped_pipeline(std::move(p));
    // After a device error the task goes on listening to this pipeline's watch; after any other
    // stop its work is done.
    if (outcome == WebRtcStreamer::StopOutcome::recovery) continue;
    break;
  }
  log().debug("Video pipeline monitor task ended");
}

}  // namespace

// Clears the slot after a pipeline stopped and picks what follows. A device error comes first and
// leads to recover(), then a changed geometry to a rebuild with the new size, then a missing
// signal to a delayed rebuild. A plain idle stop matches none of them and leaves the capture
// source for the next session.
asio::awaitable<WebRtcStreamer::StopOutcome> WebRtcStreamer::clear_stopped_pipeline(PipelinePtr p) {
  std::optional<std::string> error;
  std::optional<pipeline::CaptureGeometry> geometry;
  bool waiting_for_signal = false;
  PipelinePtr cleared;
  // A new pipeline is built only once this one has let go of the device.
  auto building = co_await build_mutex_.lock();
  {
    std::lock_guard lock(mutex_);
    // A pipeline that was dropped on purpose or already replaced is not in the slot. Error,
    // geometry and signal state then stay unset, and nothing is restarted below.
    if (p && pipeline_ == p) {
      // These are read while the pipeline still exists; it is released before the decisions that
      // need them.
      error = p->last_error();
      geometry = p->capture_geometry();
      auto last = p->last_state();
      waiting_for_signal = last && last->state == "no_signal";
      cleared = std::move(pipeline_);
      log().info("Cleared stopped video pipeline reference");
    }
  }
  if (cleared) {
    // `cleared` still holds the pipeline, so this reset is never the last one; the final release
    // is left to the pool job.
    p.reset();
    co_await release_off_runtime(env_.blocking, std::move(cleared), std::chrono::seconds(3));
  } else {
    drop_reference(env_.blocking, std::move(p));
  }
  // Unlocked once the device is free, since the rebuilds spawned below need this lock in
  // create_shared_pipeline().
  building.unlock();
  if (error && capture_source()) {
    // exchange() returns the former value: false means this call has claimed the recovery and must
    // start it, true means another one is under way.
    if (recovering_.exchange(true)) {
      log().debug("WebRTC video recovery already in progress");
    } else {
      spawn(env_.executor, recover(shared_from_this(), *error));
    }
    co_return StopOutcome::recovery;
  }
  if (geometry) {
    // The settings must hold the new geometry before the rebuild starts, because
    // create_shared_pipeline() takes its size and format from them.
    align_geometry_to_capture(geometry->width, geometry->height, geometry->format);
    spawn(env_.executor, rebuild_after_geometry_change(shared_from_this()));
  } else if (waiting_for_signal && capture_source()) {
    // It stopped re-opening a device without signal; a target asleep for hours still comes
    // back to its open consoles by itself.
    spawn(env_.executor, rebuild_after_no_signal(shared_from_this()));
  }
  log().info("Video pipeline stopped, but keeping capture config for new sessions");
  co_return StopOutcome::kept;
}

asio::awaitable<void> WebRtcStreamer::rebuild_after_geometry_change(
    std::shared_ptr<WebRtcStreamer> self) {
  auto reconnected = co_await self->reconnect_sessions_to_pipeline("capture geometry change");
  if (reconnected)
    log().info("Video pipeline rebuilt after geometry change, reconnected {} sessions",
               *reconnected);
  else
    log().warn("Failed to reconnect sessions after geometry change: {}",
               reconnected.error().message());
}

asio::awaitable<void> WebRtcStreamer::rebuild_after_no_signal(
    std::shared_ptr<WebRtcStreamer> self) {
  // A pause between pipelines, so that a device that never shows a signal is not re-opened
  // in a tight loop.
  asio::steady_timer timer(self->env_.executor, std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  // If the new pipeline also stops for want of a signal, its monitor spawns this task again. The
  // cycle ends when a signal comes, or when no session is left, because the reconnect then builds
  // nothing.
  auto reconnected = co_await self->reconnect_sessions_to_pipeline("no signal");
  if (!reconnected)
    log().warn("Failed to rebuild the video pipeline while waiting for a signal: {}",
               reconnected.error().message());
  else if (*reconnected > 0)
    log().info("Video pipeline rebuilt to wait for a signal, reconnected {} sessions",
               *reconnected);
}

std::shared_ptr<EventBus> WebRtcStreamer::event_bus() const {
  std::lock_guard lock(mutex_);
  return bus_;
}

// Takes effect with the next pipeline; a running one keeps its encoder.
void WebRtcStreamer::set_encoder_backend(std::optional<video::codec::EncoderBackend> backend) {
  std::lock_guard lock(mutex_);
  settings_.encoder_backend = backend;
}

void WebRtcStreamer::set_bitrate_preset(video::pipeline::BitratePreset preset) {
  std::lock_guard lock(mutex_);
  settings_.bitrate_preset = preset;
}

// Stores the preset for later pipelines and also sends it to the running one, so the bitrate
// changes without a restart. The stored value stays even when the command is not taken.
Result<> WebRtcStreamer::apply_bitrate_preset(const config::BitratePreset& preset) {
  PipelinePtr running;
  std::uint32_t fps;
  {
    std::lock_guard lock(mutex_);
    settings_.bitrate_preset = pipeline_bitrate_preset(preset);
    running = pipeline_;
    fps = settings_.fps;
  }
  // With nothing running the stored preset is enough: the next build reads it, so this is a
  // success.
  if (!running || !running->is_running()) return {};
  // The key frame distance is worked out again with the rate, from the preset and the recorded
  // frame rate.
  const video::pipeline::PipelineCommand command{static_cast<std::int32_t>(preset.bitrate_kbps()),
                                                 static_cast<std::int32_t>(preset.gop_size(fps))};
  if (!running->send_command(command))
    return fail(AppError::video("The video pipeline did not take the bitrate change"));
  return {};
}

// Sessions pick up the hooks when they and their watchers are created, so a change reaches new
// sessions only.
void WebRtcStreamer::set_session_hooks(SessionHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

std::string shown_session_id(std::string_view id) {
  // Ours are UUIDs; anything much longer came from outside and is cut before it is echoed.
  constexpr std::size_t kShown = 64;
  // 64 bytes are still shown whole; an id of 100 bytes becomes its first 64 followed by "... (100
  // bytes)".
  if (id.size() <= kShown) return std::string(id);
  return fmt::format("{}... ({} bytes)", id.substr(0, kShown), id.size());
}

asio::awaitable<Result<std::string>> WebRtcStreamer::create_session(
    std::optional<std::string> login) {
  {
    // Each waiting session holds a frame subscription and its watch for up to the connect
    // limit: past the bound a new one is refused rather than memory given away.
    auto sessions = co_await sessions_.read();
    std::size_t waiting = 0;
    for (const auto& [id, s] : *sessions)
      if (auto u = std::dynamic_pointer_cast<UniversalSession>(s); u && !u->offered()) ++waiting;
    if (waiting >= kMaxSessionsAwaitingOffer)
      co_return fail(AppError::service_unavailable(
          fmt::format("Too many WebRTC sessions waiting for an offer ({})", waiting)));
  }
  auto made = co_await new_session(std::move(login));
  co_return made;
}

// Builds the options, creates the session, attaches it to the pipeline and only then spawns its
// watcher, so a session that could not be attached has no watcher. The codec, frame rate and audio
// choice are those of this moment.
asio::awaitable<Result<std::string>> WebRtcStreamer::new_session(std::optional<std::string> login) {
  SessionOptions options;
  options.id = auth::new_uuid_v4();
  options.executor = env_.executor;
  options.blocking = env_.blocking;
  options.mdns = read_mdns_mode();
  {
    std::lock_guard lock(mutex_);
    options.codec = video::codec::to_encoder_format(codec_);
    options.fps = settings_.fps;
    // The hook runs with mutex_ held, so it has to be quick and must not call the streamer's
    // locking methods.
    if (hooks_.ice_servers) options.ice = hooks_.ice_servers();
    options.on_data = hooks_.on_data;
    // A track is offered only when audio is enabled and a source is set; a session made without
    // one stays without.
    options.audio = audio_enabled_ && audio_;
  }
  // The streamer owns the session and the session owns these callbacks, so a strong reference here
  // would keep both alive forever.
  std::weak_ptr<WebRtcStreamer> weak = weak_from_this();
  options.on_late_candidate = [weak](const std::string& id, const IceCandidate& c) {
    auto self = weak.lock();
    if (!self) return;
    auto bus = self->event_bus();
    if (!bus) return;
    std::string text;
    // Escapes the text for the JSON string below: a quote or backslash gets a backslash before it,
    // and control characters are dropped. The cast matters where char is signed, as bytes from
    // 0x80 up would otherwise be negative and be dropped too.
    for (char ch : c.candidate) {
      if (ch == '"' || ch == '\\') text += '\\';
      if (static_cast<unsigned char>(ch) >= 0x20) text += ch;
    }
    // Doubled braces are literal ones for fmt. Candidate text X with no line index gives
    // {"candidate":"X","sdpMid":null,"sdpMLineIndex":0,"usernameFragment":null}.
    std::string json = fmt::format(R"({{"candidate":"{}","sdpMid":null,"sdpMLineIndex":{},)"
                                   R"("usernameFragment":null}})",
                                   text, c.sdp_mline_index.value_or(0));
    bus->publish(WebrtcIceCandidate{id, RawJson{std::move(json)}});
  };
  options.on_gathering_done = [weak](const std::string& id) {
    auto self = weak.lock();
    if (!self) return;
    if (auto bus = self->event_bus()) bus->publish(WebrtcIceComplete{id});
  };
  auto created = UniversalSession::create(std::move(options));
  if (!created) co_return fail(std::move(created.error()));
  auto session = std::move(*created);
  auto added = co_await add_session(session);
  if (!added) co_return fail(std::move(added.error()));
  spawn(env_.executor, watch_session(weak_from_this(), session, std::move(login)));
  co_return session->id();
}

// Answers an offer for the session named by client_id, or for a new one made on the spot. The
// login is used only for a new session; an existing one got its watcher, and with it its login,
// when it was created.
asio::awaitable<Result<OfferAnswer>> WebRtcStreamer::handle_offer(
    std::string sdp, std::optional<std::string> client_id, std::optional<std::string> login) {
  std::string id;
  if (client_id) {
    id = *client_id;
  } else {
    auto created = co_await new_session(std::move(login));
    if (!created) co_return fail(std::move(created.error()));
    id = std::move(*created);
  }
  auto found = co_await find_session(id);
  // An unknown id and a session of another type both give null here and are reported alike as not
  // found.
  auto session = std::dynamic_pointer_cast<UniversalSession>(std::move(found));
  if (!session)
    co_return fail(AppError::not_found(fmt::format("Session not found: {}", shown_session_id(id))));
  // The offer is adapted here, while the job is being made; the negotiation itself runs on the
  // pool and holds its own reference to the session.
  auto job = env_.blocking->run([session, sdp = session->offer_for_agent(std::move(sdp))] {
    return session->negotiate(sdp);
  });
  auto answer = co_await std::move(job);
  if (!answer) {
    // A session whose offer failed serves nobody.
    co_await close_session(id, "After failed offer");
    co_return fail(std::move(answer.error()));
  }
  co_await start_audio(session);
  co_return OfferAnswer{std::move(answer->sdp), id, std::move(answer->candidates)};
}

void WebRtcStreamer::set_audio_controller(std::shared_ptr<audio::AudioSource> source) {
  log().debug("Setting audio controller for WebRTC streamer");
  std::lock_guard lock(mutex_);
  audio_ = std::move(source);
}

asio::awaitable<Result<>> WebRtcStreamer::set_audio_enabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    // Read by new_session() alone, so existing sessions keep the track they have, or go on without
    // one.
    audio_enabled_ = enabled;
  }
  log().debug("WebRTC audio enabled: {}", enabled);
  co_return Result<>{};
}

asio::awaitable<void> WebRtcStreamer::start_audio(std::shared_ptr<UniversalSession> session) {
  if (!session->has_audio_track()) co_return;
  std::shared_ptr<audio::AudioSource> source;
  {
    std::lock_guard lock(mutex_);
    // Copied out because subscribe() is awaited below, and mutex_ must not be held over a
    // suspension.
    source = audio_;
  }
  if (!source) co_return;
  auto subscription = co_await source->subscribe();
  // Not streaming now: the next start of the audio reconnects the sessions.
  if (subscription) session->start_audio(std::move(*subscription));
}

asio::awaitable<void> WebRtcStreamer::start_session_audio_receivers() {
  // The read lock stays held over the awaits in the loop, so sessions are neither added nor
  // removed until all are done. start_audio() does not take this lock.
  auto sessions = co_await sessions_.read();
  for (const auto& [id, s] : *sessions) {
    auto session = std::dynamic_pointer_cast<UniversalSession>(s);
    if (!session || !session->has_audio_track()) continue;
    log().info("Reconnecting audio for session {}", id);
    co_await start_audio(std::move(session));
  }
}

asio::awaitable<Result<>> WebRtcStreamer::close_session(std::string id, std::string reason) {
  // Taken out of the map before the close, so that no lookup finds a session that is closing. An
  // unknown id skips the close and is still a success, after the idle check.
  auto session = co_await remove_session(id);
  if (session) {
    auto closed = co_await session->close();
    if (!closed) co_return closed;
  }
  co_await stop_pipeline_if_idle(std::move(reason));
  co_return Result<>{};
}

// Looks at the session once per period and returns why it should be closed, or an empty string
// when there is nothing left to close. The limits differ by case: with a silence_limit of 10 s and
// a report_gap of 5 s, a connected viewer is given up after more than 15 s without a report.
asio::awaitable<std::string> WebRtcStreamer::watch_liveness(
    std::weak_ptr<WebRtcStreamer> weak_self, std::weak_ptr<UniversalSession> weak_session) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::chrono::milliseconds period{1000};
    // This reference lasts for the one statement only. The wait below holds neither the streamer
    // nor the session, so both can go away during it and are locked anew afterwards.
    if (auto self = weak_self.lock()) period = self->env_.watch_period;
    asio::steady_timer timer(executor, period);
    // The tuple form returns the error as a value, so a cancelled wait ends the task quietly and
    // not by an exception.
    auto [ec] = co_await timer.async_wait(utils::use_tuple);
    if (ec) co_return std::string{};  // cancelled: the login ended first
    auto session = weak_session.lock();
    auto self = weak_self.lock();
    if (!session || !self) co_return std::string{};
    const auto& env = self->env_;
    const auto state = session->connection_state();
    if (state == SessionConnectionState::Closed) co_return std::string{};
    const auto now = std::chrono::steady_clock::now();
    // The time limits come before the check for Failed, so the log names the limit when both
    // apply.
    if (!session->ever_connected() && now - session->created_at() > env.connect_limit)
      co_return fmt::format("not connected within {} ms", env.connect_limit.count());
    if (auto down = session->down_since(); down && now - *down > env.down_limit)
      co_return fmt::format("disconnected for more than {} ms", env.down_limit.count());
    if (state == SessionConnectionState::Failed) co_return std::string{"failed"};
    // ICE and DTLS stay "connected" towards a viewer that is gone; its RTCP reports stop. The
    // silence is counted from when the viewer's next report was due.
    if (auto heard = session->heard_at(); state == SessionConnectionState::Connected && heard &&
                                          now - *heard > env.silence_limit + session->report_gap())
      co_return fmt::format("no RTCP report from the viewer for more than {} ms",
                            env.silence_limit.count());
  }
}

namespace {

// Ends once the login has ended; a cancelled wait (the session ended first) ends only through
// the cancellation.
asio::awaitable<void> until_login_ended(
    std::function<asio::awaitable<bool>(std::string)> login_ended, std::string login) {
  // True means that the login has ended. On false this must not return, since the caller takes a
  // return for the end of the login.
  if (co_await login_ended(std::move(login))) co_return;
  if (co_await utils::cancelled()) co_return;
  // This timer never expires by itself; the wait ends when the liveness side finishes and cancels
  // it.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  auto [ec] = co_await forever.async_wait(utils::use_tuple);
  (void)ec;
}

}  // namespace

asio::awaitable<void> WebRtcStreamer::watch_session(std::weak_ptr<WebRtcStreamer> weak_self,
                                                    std::weak_ptr<UniversalSession> weak_session,
                                                    std::optional<std::string> login) {
  std::function<asio::awaitable<bool>(std::string)> login_ended;
  if (auto self = weak_self.lock(); self && login) {
    std::lock_guard lock(self->mutex_);
    // Copied under the lock and used after it. Without a login or without this hook the function
    // stays empty, and the session is watched for liveness alone.
    login_ended = self->hooks_.login_ended;
  }
  std::string why;
  std::string reason = "After idle session close";
  if (login_ended) {
    using namespace asio::experimental::awaitable_operators;
    // The side that finishes first cancels the other. Both touch the same coroutine state, which
    // is why spawn() gives the task its own strand. Index 0 is the liveness result, index 1 the
    // end of the login.
    auto first = co_await (watch_liveness(weak_self, weak_session) ||
                           until_login_ended(std::move(login_ended), std::move(*login)));
    if (first.index() == 0) {
      why = std::get<0>(std::move(first));
    } else {
      why = "its login ended";
      reason = "After login end";
    }
  } else {
    why = co_await watch_liveness(weak_self, weak_session);
  }
  // Empty means closed already, gone or cancelled, so there is nothing to do.
  if (why.empty()) co_return;
  auto session = weak_session.lock();
  auto self = weak_self.lock();
  // The session may have been closed elsewhere between the verdict and this point, so it is
  // checked once more.
  if (!session || !self || session->connection_state() == SessionConnectionState::Closed) co_return;
  log().info("Closing session {}: {} (dropped {} frames before connecting)", session->id(), why,
             session->video_stats().dropped_unconnected);
  auto id = session->id();
  // The watcher gives up its own reference before the close, so that it does not prolong the
  // session's life. The id was copied first because the log line below still needs it.
  session.reset();
  auto closed = co_await self->close_session(id, std::move(reason));
  if (!closed) log().warn("Error closing session {}: {}", id, closed.error().message());
}

namespace {

// "stun:host:port" as the ICE agent takes it; none for another scheme.
std::optional<std::string> agent_uri(std::string_view url, std::string_view scheme,
                                     std::string_view userinfo = {}) {
  if (!url.starts_with(scheme) || url.size() == scheme.size()) return std::nullopt;
  auto rest = url.substr(scheme.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return fmt::format("{}//{}{}", scheme, userinfo, rest);
}

// Percent-encodes a TURN user name or password for the agent's URI.
std::string uri_escape(std::string_view text) {
  std::string out;
  // Taken as unsigned because std::isalnum() is undefined for negative values other than EOF, and
  // so that each byte prints as two hex digits. "a:b@c" becomes "a%3Ab%40c"; left as they are, ':'
  // and '@' would be read as separators in the URI.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

IceServers agent_ice_servers(const config::StreamConfig& stream) {
  IceServers out;
  if (stream.stun_server && !stream.stun_server->empty())
    out.stun_uri = agent_uri(*stream.stun_server, "stun:");
  // Unset credentials are empty ones: a TURN server that needs none is still used.
  if (stream.turn_server && !stream.turn_server->empty()) {
    auto userinfo = fmt::format("{}:{}@", uri_escape(stream.turn_username.value_or("")),
                                uri_escape(stream.turn_password.value_or("")));
    out.turn_uri = agent_uri(*stream.turn_server, "turn:", userinfo);
    // "turns:" does not begin with "turn:", so the first attempt gives none for it and this one
    // applies. Any other scheme leaves turn_uri empty.
    if (!out.turn_uri) out.turn_uri = agent_uri(*stream.turn_server, "turns:", userinfo);
  }
  return out;
}

}  // namespace tessery::webrtc
