/*
 * Runs video capture and encoding on two threads around one shared core, and gives callers the
 * controls to start, watch and stop them. Starting opens the device first, fits the configuration
 * to what the source delivers, builds the encoder for that and only then launches the threads.
 * Stopping has two stages: a signal that returns at once, and a join that waits until both threads
 * have ended. Both threads hold the core by shared pointer, and its parts are guarded by separate
 * mutexes, so a status query does not wait for a start or a join.
 */
#include "video/pipeline/shared_pipeline.hpp"

#include "utils/log.hpp"
#include "utils/memory.hpp"
#include "video/codec/registry.hpp"
#include "video/pipeline/capture_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace tessery::video::pipeline {
namespace {

auto logger() {
  static auto l = utils::get_logger("tessery::video::pipeline::shared");
  return l;
}

class SteadyPipelineClock final : public PipelineClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// The match is exact and case-sensitive. An unrecognised name gives no kind, just like a missing
// one, whereas the literal "unknown" is a kind of its own.
std::optional<CsiBridgeKind> bridge_kind_of(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (*name == "rk628") return CsiBridgeKind::Rk628;
  if (*name == "rkhdmirx") return CsiBridgeKind::RkHdmirx;
  if (*name == "tc358743") return CsiBridgeKind::Tc358743;
  if (*name == "unknown") return CsiBridgeKind::Unknown;
  return std::nullopt;
}

// Used for the debug log only: a reason of no_signal prints as Some("no_signal"), an absent one as
// None.
std::string debug_reason(const std::optional<std::string>& reason) {
  return reason ? fmt::format("Some(\"{}\")", *reason) : std::string("None");
}

}  // namespace

// Built on the first call and kept until the program exits, so the plain pointer stored in a
// pipeline's environment stays valid.
PipelineClock& system_pipeline_clock() {
  static SteadyPipelineClock clock;
  return clock;
}

namespace detail {

// A closed subscriber stays in the list until fan_out next removes it, so the size of the list
// would count too many. At zero the encoder loop skips its frames.
std::size_t PipelineCore::open_subscribers() {
  std::shared_lock lock(subscribers_mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(subscribers, [](const auto& s) { return !s->sender.is_closed(); }));
}

// Runs the callback on the notifying thread while callback_mutex is held shared, so a callback
// must not call set_state_callback.
void PipelineCore::notify(PipelineStateNotification n) {
  {
    std::lock_guard lock(notification_mutex);
    // A retry loop that reports the same state again causes no second callback. The inner lock
    // ends before the callback runs, which lets the callback call last_state.
    if (last_notification == n) return;
    last_notification = n;
  }
  logger()->debug("Pipeline state notification: state={}, reason={}", n.state,
                  debug_reason(n.reason));
  std::shared_lock lock(callback_mutex);
  if (state_callback) state_callback(n.state, n.reason, n.next_retry_ms);
}

void PipelineCore::set_last_error(std::string text) {
  std::lock_guard lock(last_error_mutex);
  last_error = std::move(text);
}

void PipelineCore::set_geometry(CaptureGeometry g) {
  std::lock_guard lock(geometry_mutex);
  capture_geometry = g;
}

// Lets a pipeline thread end the run by itself, without joining. The flag must be cleared before
// the frame counter moves: the encoder loop wakes on the counter and then tests the flag, and in
// the other order it could go back to waiting.
void PipelineCore::mark_stopped() {
  running_watch.send(false);
  running_flag.store(false);
  frame_watch.send(frame_watch.borrow() + 1);
}

}  // namespace detail

std::shared_ptr<SharedVideoPipeline> SharedVideoPipeline::create(SharedVideoPipelineConfig config,
                                                                 PipelineEnvironment env) {
  logger()->info("Creating shared video pipeline: {} {}x{} @ {} (input: {})",
                 codec::display_name(config.codec), config.width, config.height, config.fps,
                 pixel_format_name(config.input_format));
  // Only missing parts of the environment are filled in, so tests keep theirs. The global registry
  // is first asked when start calls this function, not here.
  if (!env.make_encoder)
    env.make_encoder = [](const SharedVideoPipelineConfig& c) {
      return create_encoder_state(c, codec::EncoderRegistry::global());
    };
  if (!env.platform) env.platform = &default_video_platform();
  if (!env.clock) env.clock = &system_pipeline_clock();
  return std::make_shared<SharedVideoPipeline>(
      std::make_shared<detail::PipelineCore>(config, std::move(env)));
}

// The threads are joined before the list is cleared, so no frame is being handed out at that
// moment.
SharedVideoPipeline::~SharedVideoPipeline() {
  stop_and_wait(std::chrono::seconds(3));
  // Subscribers see their channels closed once the queued frames are read.
  std::unique_lock lock(core_->subscribers_mutex);
  core_->subscribers.clear();
}

void SharedVideoPipeline::set_state_callback(PipelineStateCallback callback) {
  // Waits for a callback in progress; once this returns, the previous callback is no longer
  // running.
  std::unique_lock lock(core_->callback_mutex);
  core_->state_callback = std::move(callback);
}

Result<> SharedVideoPipeline::start(const CaptureSource& source) {
  auto& p = *core_;
  std::lock_guard threads_lock(threads_mutex_);
  // A pipeline that stopped by itself is not running, but its encoder thread is still joinable. It
  // needs stop_and_wait before it can start again; until then this call changes nothing and
  // reports success.
  if (is_running() || encoder_thread_.joinable()) {
    logger()->warn("Pipeline already running");
    return {};
  }
  auto config = get_config();
  std::optional<std::pair<std::string, std::optional<CsiBridgeKind>>> subdev;
  if (source.subdev_path) subdev.emplace(*source.subdev_path, bridge_kind_of(source.bridge_name));
  const std::uint32_t buffers = std::max<std::uint32_t>(source.buffer_count, 1);

  std::unique_ptr<CaptureStream> stream;
  // The device is opened before the encoder is built, so that the encoder can be made for the real
  // size and layout.
  auto opened =
      open_capture_stream(source.device_path, config.width, config.height, config.input_format,
                          config.fps, buffers, subdev, *p.env.platform);
  if (!opened) {
    // Only a missing signal is tolerated. The stream then stays null, and the capture thread is
    // started without one.
    if (opened.error().kind() != AppError::Kind::capture_no_signal)
      return std::unexpected(opened.error());
    logger()->debug("Pre-probe: no signal — encoder uses configured geometry until capture opens");
    p.notify({"no_signal",
              std::string(reason_key(signal_status_from_reason(opened.error().text()))), 2000});
  } else {
    stream = std::make_unique<CaptureStream>(std::move(*opened));
    if (stream->width() != config.width || stream->height() != config.height ||
        stream->format() != config.input_format) {
      logger()->info(
          "Negotiated capture {}x{} {} (configured {}x{} {}) — aligning encoder to source",
          stream->width(), stream->height(), pixel_format_name(stream->format()), config.width,
          config.height, pixel_format_name(config.input_format));
      // If 1920x1080 was configured and the source delivers 1280x720, the encoder is built for
      // 1280x720 and get_config reports that from now on. The frame rate stays as configured.
      config.width = stream->width();
      config.height = stream->height();
      config.input_format = stream->format();
      std::unique_lock lock(p.config_mutex);
      p.config = config;
    }
  }

  // A failure here returns before any running state is set, and the local stream is destroyed on
  // the way out.
  auto state = p.env.make_encoder(config);
  if (!state) return std::unexpected(state.error());

  // Must precede the threads, since the encoder loop tests the flag before its first wait and
  // would end at once.
  p.running_watch.send(true);
  p.running_flag.store(true);

  {
    // A frame left over from an earlier run must not reach the new encoder; the loop skips an
    // empty slot.
    std::unique_lock lock(p.slot_mutex);
    p.latest_frame.reset();
  }
  // The pool holds at least four frame buffers: 2 capture buffers still give 4, while 6 give 6.
  auto pool = std::make_shared<FrameBufferPool>(std::max<std::size_t>(buffers, 4));
  // The capacity is practically unlimited, so a command is not refused for lack of room.
  auto [command_tx, command_rx] =
      utils::make_channel<PipelineCommand>(std::numeric_limits<std::size_t>::max());
  {
    std::unique_lock lock(p.command_mutex);
    p.command_sender.emplace(std::move(command_tx));
  }

  EncoderThreadContext encoder{core_, std::move(*state), p.frame_watch.subscribe(),
                               std::move(command_rx)};
  CaptureThreadContext capture{
      core_,         source.device_path, std::move(stream),   subdev,  config.width,
      config.height, config.fps,         config.input_format, buffers, std::move(pool)};
  // The promises let join_threads wait with a deadline, which a plain thread join cannot do. Their
  // futures must be taken before the promises move into the threads.
  std::promise<void> encoder_done;
  std::promise<void> capture_done;
  encoder_done_ = encoder_done.get_future();
  capture_done_ = capture_done.get_future();
  try {
    encoder_thread_ =
        std::jthread([ctx = std::move(encoder), done = std::move(encoder_done)]() mutable {
          run_encoder_loop(std::move(ctx));
          done.set_value();
        });
    capture_thread_ =
        std::jthread([ctx = std::move(capture), done = std::move(capture_done)]() mutable {
          run_capture_loop(std::move(ctx));
          done.set_value();
        });
  } catch (const std::system_error& e) {
    // The thread that did start sees the cleared flag and ends; the stop waits for it.
    p.mark_stopped();
    // A promise whose thread never started is destroyed, which makes its future ready, so a later
    // join does not use up its timeout on it.
    return fail(AppError::video(fmt::format("Failed to start pipeline thread: {}", e.what())));
  }
  return {};
}

// A subscription belongs to the pipeline, not to one run: it may be made before start, and stop
// does not close it.
FrameReceiver SharedVideoPipeline::subscribe() {
  auto [tx, rx] = utils::make_channel<EncodedFramePtr>(kSubscriberCapacity);
  std::unique_lock lock(core_->subscribers_mutex);
  core_->subscribers.push_back(std::make_shared<detail::Subscriber>(std::move(tx)));
  // The move is required, because a structured binding is not moved implicitly on return.
  return std::move(rx);
}

// Raises the same flag that fan_out raises for a lagging subscriber. Requests made before it is
// consumed merge into one.
void SharedVideoPipeline::request_keyframe() {
  core_->frame_state.keyframe_requested.store(true);
  logger()->info("[Pipeline] Keyframe requested for new client");
}

// True means queued, not applied: the encoder loop takes commands only when it has a new frame and
// an open subscriber. Without a sender, as before start or after stop, the result is false.
bool SharedVideoPipeline::send_command(PipelineCommand command) {
  std::shared_lock lock(core_->command_mutex);
  return core_->command_sender &&
         core_->command_sender->try_send(command) == utils::SendStatus::sent;
}

// Only signals and does not wait. A second call finds the watch already false and returns.
void SharedVideoPipeline::stop() {
  auto& p = *core_;
  if (!p.running_watch.borrow()) return;
  p.running_watch.send(false);
  p.running_flag.store(false);
  {
    std::unique_lock lock(p.command_mutex);
    p.command_sender.reset();
  }
  // Wakes the encoder thread at once rather than at the capture side's next frame.
  p.frame_watch.send(p.frame_watch.borrow() + 1);
  logger()->info("Stopping video pipeline");
}

void SharedVideoPipeline::stop_and_wait(std::chrono::milliseconds timeout) {
  stop();
  join_threads(timeout);
}

// Holds threads_mutex_ throughout, so start cannot launch new threads before the old ones are
// gone. It must not run on a pipeline thread, for instance from a state callback, as a thread
// cannot join itself.
void SharedVideoPipeline::join_threads(std::chrono::milliseconds timeout) {
  std::lock_guard lock(threads_mutex_);
  if (!encoder_thread_.joinable() && !capture_thread_.joinable()) return;
  // A thread that stopped the pipeline by itself leaves the flag clear; make sure both end.
  core_->running_flag.store(false);
  core_->frame_watch.send(core_->frame_watch.borrow() + 1);
  // Both waits share one deadline: with 3 s in total, an encoder that needs 2 s leaves 1 s for the
  // capture side. Missing it only logs a warning, and the joins below still wait to the end.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool in_time = true;
  for (auto* done : {&encoder_done_, &capture_done_})
    if (done->valid() && done->wait_until(deadline) != std::future_status::ready) in_time = false;
  if (!in_time)
    logger()->warn("Timed out waiting for video pipeline to stop after {}s",
                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  // Every blocking call of both loops is bounded, so this ends; the device and the encoder are
  // released before a new pipeline may take them.
  if (encoder_thread_.joinable()) encoder_thread_.join();
  // Not joinable when the start failed between the two threads.
  if (capture_thread_.joinable()) capture_thread_.join();
  // The encoder closed with its thread, freeing its frames in the arenas of threads now gone.
  utils::release_freed_memory();
}

// Turns false as soon as a stop is signalled, while the threads may still be finishing, so it does
// not show that the device is free.
bool SharedVideoPipeline::is_running() const { return core_->running_watch.borrow(); }

utils::WatchReceiver<bool> SharedVideoPipeline::subscribe_running() const {
  return core_->running_watch.subscribe();
}

utils::WatchReceiver<std::optional<std::string>> SharedVideoPipeline::subscribe_h264_profile()
    const {
  return core_->frame_state.h264_profile.subscribe();
}

SharedVideoPipelineConfig SharedVideoPipeline::get_config() const {
  std::shared_lock lock(core_->config_mutex);
  return core_->config;
}

// The encoder loop updates this about once a second while it handles frames, counting encoded
// frames emitted. With no open subscribers it keeps its last value.
float SharedVideoPipeline::get_current_fps() const {
  std::lock_guard lock(core_->stats_mutex);
  return core_->current_fps;
}

std::optional<CaptureGeometry> SharedVideoPipeline::capture_geometry() const {
  std::lock_guard lock(core_->geometry_mutex);
  return core_->capture_geometry;
}

std::optional<std::string> SharedVideoPipeline::last_error() const {
  std::lock_guard lock(core_->last_error_mutex);
  return core_->last_error;
}

// Filled by notify even when no callback is set.
std::optional<PipelineStateNotification> SharedVideoPipeline::last_state() const {
  std::lock_guard lock(core_->notification_mutex);
  return core_->last_notification;
}

// Covers only subscribers still in the list. With 5 and 3 drops the total is 8, and it falls to 3
// once the first has closed and been removed.
std::uint64_t SharedVideoPipeline::dropped_frames() const {
  std::shared_lock lock(core_->subscribers_mutex);
  std::uint64_t total = 0;
  for (const auto& s : core_->subscribers) total += s->dropped.load();
  return total;
}

}  // namespace tessery::video::pipeline
