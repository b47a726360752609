#include "video/streamer/video_streamer.hpp"

#include "utils/log.hpp"
#include "video/device/dv_timings.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <thread>

namespace tessery::video {
namespace {

using namespace std::chrono_literals;

utils::Logger& log() {
  static auto l = utils::get_logger("tessery::video::streamer");
  return *l;
}

std::string resolution_text(Resolution r) { return fmt::format("{}x{}", r.width, r.height); }

bool is_csi_bridge(const VideoDeviceInfo& d) {
  return is_rk_hdmirx(d.driver, d.card) || ascii_iequals(d.driver, "rkcif");
}

std::string format_list(const VideoDeviceInfo& d) {
  std::string out = "[";
  for (std::size_t i = 0; i < d.formats.size(); ++i)
    out += (i ? ", " : "") + std::string(pixel_format_name(d.formats[i].format));
  return out + "]";
}

std::string resolution_list(const FormatInfo& f) {
  std::string out = "[";
  for (std::size_t i = 0; i < f.resolutions.size(); ++i)
    out += (i ? ", " : "") + fmt::format("{}x{}", f.resolutions[i].width, f.resolutions[i].height);
  return out + "]";
}

class SystemStreamerClock final : public StreamerClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d, const std::atomic<bool>& stop) override {
    // Sliced so that a stop is seen within 50 ms even in an 8 s back-off.
    auto until = now() + d;
    while (!stop.load(std::memory_order_acquire)) {
      auto left = until - now();
      if (left <= 0ms) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
    }
  }
  int poll(v4l2::Raw& raw, pollfd* fds, nfds_t count, std::chrono::milliseconds timeout) override {
    return raw.poll(fds, count, static_cast<int>(timeout.count()));
  }
};

// Plain functions build the jobs and callbacks: GCC 12 miscompiles capturing lambdas made inside
// a coroutine frame.
asio::awaitable<Result<VideoDeviceInfo>> find_best_device_job(utils::BlockingPool& pool,
                                                              const VideoPlatform* platform) {
  return pool.run([platform] { return find_best_device(*platform); });
}

bool submit_capture(std::shared_ptr<VideoStreamer> streamer, std::string path,
                    utils::WatchSender<bool> done) {
  auto* pool = streamer->env().blocking;
  return pool->submit(
      [streamer = std::move(streamer), path = std::move(path), done = std::move(done)]() mutable {
        run_streamer_capture(std::move(streamer), std::move(path));
        done.send_replace(true);
      });
}

asio::awaitable<void> wait_capture_done(utils::WatchReceiver<bool> done) {
  while (!done.borrow()) {
    bool changed = co_await done.changed();
    if (!changed) break;  // the job was dropped unstarted: nothing runs
  }
}

asio::awaitable<void> wait(std::chrono::milliseconds d) {
  asio::steady_timer timer{co_await asio::this_coro::executor, d};
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> statistics_task(std::weak_ptr<VideoStreamer> weak) {
  while (true) {
    {
      auto streamer = weak.lock();
      if (!streamer) co_return;
      auto stats = streamer->mjpeg_handler()->collect_mjpeg_client_stats();
      StreamStatsUpdate event;
      event.clients = stats.size();
      for (auto& [id, s] : stats)
        event.clients_stat.emplace(id, ClientStat{s.id, s.fps, s.connected_secs});
      streamer->publish_streamer_event(std::move(event));
    }
    co_await wait(1s);
  }
}

asio::awaitable<void> auto_pause_task(std::weak_ptr<VideoStreamer> weak) {
  std::optional<std::chrono::steady_clock::time_point> no_clients_since;
  while (true) {
    {
      auto streamer = weak.lock();
      if (!streamer) co_return;
      const auto& hub = streamer->mjpeg_handler();
      auto settings = hub->auto_pause();
      if (!settings.auto_pause_enabled) {
        no_clients_since.reset();
      } else if (hub->client_count() == 0) {
        auto now = std::chrono::steady_clock::now();
        if (!no_clients_since) {
          no_clients_since = now;
          log().info("No clients connected, starting shutdown timer ({}s)",
                     settings.auto_pause_delay_secs);
        } else if (static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::seconds>(now - *no_clients_since)
                           .count()) >= settings.auto_pause_delay_secs) {
          log().info("Auto-pausing stream (no clients for {}s)", settings.auto_pause_delay_secs);
          auto stopped = co_await stop_video_streaming(streamer);
          if (!stopped) log().error("Auto-pause failed: {}", stopped.error().message());
          co_return;
        }
      } else if (no_clients_since) {
        log().info("Clients reconnected, canceling auto-pause");
        no_clients_since.reset();
      }
    }
    co_await wait(2s);
  }
}

}  // namespace

StreamerClock& system_streamer_clock() {
  static SystemStreamerClock clock;
  return clock;
}

std::optional<CsiBridgeKind> streamer_bridge_kind(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "rk628") return CsiBridgeKind::Rk628;
  if (*text == "rkhdmirx") return CsiBridgeKind::RkHdmirx;
  if (*text == "tc358743") return CsiBridgeKind::Tc358743;
  if (*text == "unknown") return CsiBridgeKind::Unknown;
  return std::nullopt;
}

std::shared_ptr<VideoStreamer> VideoStreamer::create(
    StreamerEnv env, std::shared_ptr<stream::MjpegStreamHandler> hub) {
  if (!hub) hub = stream::MjpegStreamHandler::create();
  return std::shared_ptr<VideoStreamer>(new VideoStreamer(std::move(env), std::move(hub)));
}

VideoStreamer::VideoStreamer(StreamerEnv env, std::shared_ptr<stream::MjpegStreamHandler> hub)
    : env_(std::move(env)), hub_(std::move(hub)) {}

VideoStreamer::~VideoStreamer() = default;

void VideoStreamer::set_event_bus(std::shared_ptr<EventBus> bus) {
  std::unique_lock lock(bus_mutex_);
  bus_ = std::move(bus);
}

StreamerState VideoStreamer::state() const {
  std::lock_guard lock(fields_mutex_);
  return state_;
}

void VideoStreamer::set_state(StreamerState state) {
  std::lock_guard lock(fields_mutex_);
  state_ = state;
}

void VideoStreamer::set_state_and_publish(StreamerState state) {
  set_state(state);
  publish_state();
}

StreamerConfig VideoStreamer::current_capture_config() const {
  std::lock_guard lock(fields_mutex_);
  return config_;
}

void VideoStreamer::set_config(StreamerConfig config) {
  std::lock_guard lock(fields_mutex_);
  config_ = std::move(config);
}

std::optional<VideoDeviceInfo> VideoStreamer::current_device() const {
  std::lock_guard lock(fields_mutex_);
  return current_device_;
}

void VideoStreamer::set_current_device(std::optional<VideoDeviceInfo> device) {
  std::lock_guard lock(fields_mutex_);
  current_device_ = std::move(device);
}

void VideoStreamer::set_jpeg_quality(std::uint8_t quality) {
  {
    std::lock_guard lock(fields_mutex_);
    config_.jpeg_quality = quality;
  }
  hub_->set_jpeg_quality(quality);
}

std::optional<std::string> VideoStreamer::lost_device_path() const {
  std::lock_guard lock(fields_mutex_);
  return lost_device_path_;
}

std::optional<std::string> VideoStreamer::lost_device_reason() const {
  std::lock_guard lock(fields_mutex_);
  return lost_device_reason_;
}

void VideoStreamer::set_lost_device(std::optional<std::string> path,
                                    std::optional<std::string> reason) {
  std::lock_guard lock(fields_mutex_);
  lost_device_path_ = std::move(path);
  lost_device_reason_ = std::move(reason);
}

void VideoStreamer::set_capture_restart(CaptureRestart restart) {
  std::lock_guard lock(fields_mutex_);
  capture_restart_ = std::move(restart);
}

VideoStreamer::CaptureRestart VideoStreamer::capture_restart() const {
  std::lock_guard lock(fields_mutex_);
  return capture_restart_;
}

void VideoStreamer::report_device_lost(std::optional<std::string> path, std::string reason) {
  set_lost_device(std::move(path), std::move(reason));
  set_state_and_publish(StreamerState::DeviceLost);
  spawn(handle_device_lost(shared_from_this()), "device loss");
}

StreamStateChanged VideoStreamer::build_state_event() const {
  StreamerState state;
  std::optional<std::string> device;
  {
    std::lock_guard lock(fields_mutex_);
    state = state_;
    if (current_device_) device = current_device_->path;
  }
  StreamStateChanged event;
  event.state = std::string(published_state(state));
  event.device = std::move(device);
  if (auto reason = published_reason(state)) event.reason = std::string(*reason);
  if (auto retry = next_retry_ms(); retry != 0) event.next_retry_ms = retry;
  return event;
}

void VideoStreamer::publish_streamer_event(SystemEvent event, bool even_repeated) const {
  std::shared_lock bus_lock(bus_mutex_);
  if (!bus_) return;
  if (const auto* state = std::get_if<StreamStateChanged>(&event)) {
    std::lock_guard lock(published_mutex_);
    const auto& last = last_published_;
    if (!even_repeated && last && last->state == state->state && last->reason == state->reason &&
        last->next_retry_ms == state->next_retry_ms) {
      log().trace("Skipping duplicate stream state event: {} (reason={})", state->state,
                  state->reason ? fmt::format("Some({})", quoted_text(*state->reason)) : "None");
      return;
    }
    last_published_ = PublishedState{state->state, state->reason, state->next_retry_ms};
  }
  bus_->publish(std::move(event));
}

StreamerStats VideoStreamer::get_streamer_stats() const {
  StreamerStats stats;
  {
    std::lock_guard lock(fields_mutex_);
    stats.state = state_;
    stats.device = config_.device_path;
    if (config_.device_path) {
      stats.format = config_.format;
      stats.resolution = config_.resolution;
    }
    stats.target_fps = config_.fps;
  }
  stats.clients = hub_->client_count();
  stats.fps_x100 = capture_fps_x100();
  return stats;
}

void VideoStreamer::spawn(asio::awaitable<void> task, std::string name) {
  tasks_.spawn(env_.executor, std::move(task), std::move(name));
}

void VideoStreamer::start_background_tasks() {
  bool expected = false;
  if (!background_tasks_started_.compare_exchange_strong(expected, true,
                                                         std::memory_order_acq_rel)) {
    log().debug("Background tasks already started, skipping");
    return;
  }
  log().info("Starting background tasks (stats, cleanup, monitor)");
  std::weak_ptr<VideoStreamer> weak = weak_from_this();
  spawn(statistics_task(weak), "streamer statistics");
  hub_->start_mjpeg_cleanup_task(env_.executor);
  spawn(auto_pause_task(weak), "streamer auto-pause");
}

asio::awaitable<void> VideoStreamer::shutdown() {
  tasks_.cancel();
  co_await tasks_.wait(5s);
}

// ---- selection --------------------------------------------------------------------------------

Result<VideoDeviceInfo> find_best_device(const VideoPlatform& platform) {
  auto devices = enumerate_video_devices(platform);
  if (!devices) return fail(devices.error());
  if (devices->empty()) return fail(AppError::video("No video capture devices found"));
  return std::move(devices->front());
}

Result<PixelFormat> select_format(const VideoDeviceInfo& device, PixelFormat preferred) {
  bool bridge = is_csi_bridge(device);
  if (bridge && !device.has_signal) {
    log().info("select_format: CSI bridge no signal, keeping preferred {}",
               pixel_format_name(preferred));
    return preferred;
  }
  for (const auto& f : device.formats) {
    if (f.format != preferred) continue;
    if (bridge)
      log().info("select_format: CSI bridge with signal, using preferred {}",
                 pixel_format_name(preferred));
    return preferred;
  }
  if (device.formats.empty()) return fail(AppError::video("No supported formats found"));
  auto selected = device.formats.front().format;
  if (bridge)
    log().info(
        "select_format: CSI bridge with signal, preferred {} unavailable, selected {} from {}",
        pixel_format_name(preferred), pixel_format_name(selected), format_list(device));
  return selected;
}

Result<Resolution> select_resolution(const VideoDeviceInfo& device, PixelFormat format,
                                     std::uint32_t preferred_width,
                                     std::uint32_t preferred_height) {
  const Resolution preferred{preferred_width, preferred_height};
  bool bridge = is_csi_bridge(device);
  if (bridge && !device.has_signal) {
    log().info("select_resolution: CSI bridge no signal, keeping preferred {}",
               resolution_text(preferred));
    return preferred;
  }
  const FormatInfo* entry = nullptr;
  for (const auto& f : device.formats)
    if (f.format == format) {
      entry = &f;
      break;
    }
  if (!entry) return fail(AppError::video("Format not found"));
  if (bridge) {
    Resolution selected = preferred;
    if (!entry->resolutions.empty())
      selected = {entry->resolutions.front().width, entry->resolutions.front().height};
    log().info(
        "select_resolution: CSI bridge with signal, selected {} (preferred {}, available {})",
        resolution_text(selected), resolution_text(preferred), resolution_list(*entry));
    return selected;
  }
  if (entry->resolutions.empty()) return preferred;
  for (const auto& r : entry->resolutions)
    if (r.width == preferred_width && r.height == preferred_height) return preferred;
  return Resolution{entry->resolutions.front().width, entry->resolutions.front().height};
}

// ---- lifecycle --------------------------------------------------------------------------------

asio::awaitable<Result<>> init_video_streamer(std::shared_ptr<VideoStreamer> streamer) {
  log().info("Auto-detecting video device...");
  auto job = find_best_device_job(*streamer->env().blocking, streamer->env().platform);
  auto found = co_await std::move(job);
  if (!found) co_return fail(found.error());
  const auto& device = *found;
  log().info("Found device: {} ({})", device.name, device.path);
  log().info("Initializing streamer with device: {} ({})", device.name, device.path);

  auto config = streamer->current_capture_config();
  auto format = select_format(device, config.format);
  if (!format) co_return fail(format.error());
  auto resolution =
      select_resolution(device, *format, config.resolution.width, config.resolution.height);
  if (!resolution) co_return fail(resolution.error());

  config = streamer->current_capture_config();
  config.device_path = device.path;
  config.format = *format;
  config.resolution = *resolution;
  streamer->set_config(std::move(config));
  streamer->set_current_device(device);
  streamer->set_state(StreamerState::Ready);
  log().info("Streamer initialized: {} @ {}", pixel_format_name(*format),
             resolution_text(*resolution));
  co_return Result<>{};
}

asio::awaitable<Result<>> start_video_streaming(std::shared_ptr<VideoStreamer> streamer) {
  auto held = co_await streamer->start_lock_.lock();
  if (!held) co_return fail(AppError::internal("start cancelled"));

  // One capture loop per device: a loop that still runs, whatever state it reports (no signal,
  // busy after a failed apply), is the loop.
  auto state = streamer->state();
  if (state == StreamerState::Streaming || streamer->capture_active()) co_return Result<>{};
  if (state == StreamerState::Uninitialized) {
    auto init = co_await init_video_streamer(streamer);
    if (!init) co_return fail(init.error());
  }
  auto device = streamer->current_device();
  if (!device) co_return fail(AppError::video("No video device configured"));
  auto config = streamer->current_capture_config();
  auto path = config.device_path.value_or(device->path);

  streamer->stop_requested_.store(false, std::memory_order_release);
  streamer->capture_active_.store(true, std::memory_order_release);
  {
    auto task_lock = co_await streamer->capture_task_mutex_.lock();
    if (!task_lock) {
      streamer->capture_active_.store(false, std::memory_order_release);
      co_return fail(AppError::internal("start cancelled"));
    }
    // A loop that ended on its own may still be returning from its blocking job.
    if (streamer->capture_task_) {
      auto old = std::move(streamer->capture_task_->done);
      streamer->capture_task_.reset();
      co_await wait_capture_done(std::move(old));
    }
    // The state stays as it is until the loop reports one: "streaming" is said once frames
    // flow, never for a start whose device then fails to open (viewers would reopen on it).
    streamer->hub_->set_online(true);
    utils::WatchSender<bool> done{false};
    streamer->capture_task_.emplace(VideoStreamer::CaptureTask{done.subscribe()});
    if (!submit_capture(streamer, path, std::move(done))) {
      streamer->capture_task_.reset();
      streamer->capture_active_.store(false, std::memory_order_release);
      streamer->hub_->set_online(false);
      streamer->set_state_and_publish(StreamerState::Error);
      co_return fail(AppError::internal("Failed to spawn capture task"));
    }
  }
  streamer->start_background_tasks();
  log().log(streamer->signal_loss_.retry_level(utils::LogLevel::info), "Streaming started");
  co_return Result<>{};
}

asio::awaitable<Result<>> stop_video_streaming(std::shared_ptr<VideoStreamer> streamer) {
  streamer->stop_requested_.store(true, std::memory_order_release);
  {
    auto task_lock = co_await streamer->capture_task_mutex_.lock();
    if (streamer->capture_task_) {
      auto done = std::move(streamer->capture_task_->done);
      streamer->capture_task_.reset();
      co_await wait_capture_done(std::move(done));
    }
  }
  streamer->capture_active_.store(false, std::memory_order_release);
  streamer->hub_->set_online(false);
  streamer->hub_->wake_clients();
  streamer->set_state_and_publish(StreamerState::Ready);
  log().info("Streaming stopped");
  co_return Result<>{};
}

}  // namespace tessery::video
