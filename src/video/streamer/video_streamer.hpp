#pragma once

#include "error.hpp"
#include "event_bus.hpp"
#include "stream/mjpeg/mjpeg_handler.hpp"
#include "utils/asio.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/semaphore.hpp"
#include "utils/task_group.hpp"
#include "utils/watch.hpp"
#include "video/device/discovery.hpp"
#include "video/device_info.hpp"
#include "video/pipeline/signal_loss_log.hpp"
#include "video/pixel_format.hpp"
#include "video/platform.hpp"
#include "video/resolution.hpp"
#include "video/streamer/clock.hpp"
#include "video/streamer/streamer_state.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tessery::video {

/// The capture settings of the MJPEG side.
struct StreamerConfig {
  std::optional<std::string> device_path;
  Resolution resolution{1920, 1080};
  std::uint32_t fps = 30;
  PixelFormat format = PixelFormat::Mjpeg;
  std::uint8_t jpeg_quality = 80;
  friend bool operator==(const StreamerConfig&, const StreamerConfig&) = default;
};

/// What the streamer runs on. The executor and the pool must outlive every start of capture.
struct StreamerEnv {
  asio::any_io_executor executor;
  utils::BlockingPool* blocking = nullptr;
  const VideoPlatform* platform = &default_video_platform();
  StreamerClock* clock = &system_streamer_clock();
};

/// The status snapshot of the MJPEG side.
struct StreamerStats {
  StreamerState state = StreamerState::Uninitialized;
  std::optional<std::string> device;
  std::optional<PixelFormat> format;
  std::optional<Resolution> resolution;
  std::uint64_t clients = 0;
  std::uint32_t target_fps = 0;
  std::uint32_t fps_x100 = 0;
};

/// The service that owns capture in MJPEG mode: device and settings, the capture loop feeding the
/// frame hub, its condition and the events announcing it. Shared by the stream manager, the HTTP
/// routes, the capture loop and its own background tasks.
///
/// The fields are each taken for one copy under a plain lock, so the capture loop on its blocking
/// thread reads and writes them without the runtime; only the start lock and the capture-task
/// mutex are held across awaits.
class VideoStreamer : public std::enable_shared_from_this<VideoStreamer> {
 public:
  static std::shared_ptr<VideoStreamer> create(
      StreamerEnv env, std::shared_ptr<stream::MjpegStreamHandler> hub = nullptr);
  ~VideoStreamer();

  /// Called once at start-up, before anything can be published.
  void set_event_bus(std::shared_ptr<EventBus> bus);
  const std::shared_ptr<stream::MjpegStreamHandler>& mjpeg_handler() const { return hub_; }
  const StreamerEnv& env() const { return env_; }

  StreamerState state() const;
  void set_state(StreamerState state);
  /// Sets the state and announces it (through the duplicate rule).
  void set_state_and_publish(StreamerState state);
  StreamerConfig current_capture_config() const;
  void set_config(StreamerConfig config);
  std::optional<VideoDeviceInfo> current_device() const;
  void set_current_device(std::optional<VideoDeviceInfo> device);
  /// The JPEG quality of raw frames, for the streamer's settings and the hub.
  void set_jpeg_quality(std::uint8_t quality);

  /// The "stream.state_changed" event of the current condition.
  StreamStateChanged build_state_event() const;
  /// Publishes on the bus; a state event equal in state, reason and retry delay to the last one
  /// published is dropped, unless `even_repeated`. Without a bus the event is dropped and nothing
  /// is remembered.
  void publish_streamer_event(SystemEvent event, bool even_repeated = false) const;
  void publish_state() const { publish_streamer_event(build_state_event()); }

  std::uint64_t next_retry_ms() const { return next_retry_ms_.load(std::memory_order_acquire); }
  void set_next_retry_ms(std::uint64_t ms) { next_retry_ms_.store(ms, std::memory_order_release); }
  std::uint32_t capture_fps_x100() const {
    return capture_fps_x100_.load(std::memory_order_acquire);
  }
  bool config_changing() const { return config_changing_.load(std::memory_order_acquire); }
  bool capture_active() const { return capture_active_.load(std::memory_order_acquire); }
  bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }
  bool recovery_in_progress() const {
    return recovery_in_progress_.load(std::memory_order_acquire);
  }
  std::uint32_t recovery_attempts() const {
    return recovery_attempts_.load(std::memory_order_acquire);
  }
  std::optional<std::string> lost_device_path() const;
  std::optional<std::string> lost_device_reason() const;

  StreamerStats get_streamer_stats() const;

  /// Brings capture back once a lost device is found again; empty: the streamer's own capture
  /// loop (`restart_capture`).
  using CaptureRestart = std::function<asio::awaitable<Result<>>(std::shared_ptr<VideoStreamer>)>;
  /// Called once at start-up, by the owner that knows which side captures in each mode.
  void set_capture_restart(CaptureRestart restart);
  CaptureRestart capture_restart() const;
  /// A loss seen outside the capture loop (by the WebRTC pipeline): recorded, announced and
  /// recovered as the capture loop's own losses are.
  void report_device_lost(std::optional<std::string> path, std::string reason);

  /// Ends the background tasks and a running recovery; capture itself stops through
  /// `stop_video_streaming`.
  asio::awaitable<void> shutdown();

 private:
  VideoStreamer(StreamerEnv env, std::shared_ptr<stream::MjpegStreamHandler> hub);

  friend asio::awaitable<Result<>> start_video_streaming(std::shared_ptr<VideoStreamer>);
  friend asio::awaitable<Result<>> stop_video_streaming(std::shared_ptr<VideoStreamer>);
  friend asio::awaitable<Result<>> apply_streamer_config(std::shared_ptr<VideoStreamer>,
                                                         std::string, PixelFormat, std::uint32_t,
                                                         std::uint32_t, std::uint32_t);
  friend asio::awaitable<void> handle_device_lost(std::shared_ptr<VideoStreamer>);
  friend asio::awaitable<void> run_device_recovery(std::shared_ptr<VideoStreamer>, std::string,
                                                   VideoDeviceIdentity);
  friend asio::awaitable<Result<>> restart_capture(std::shared_ptr<VideoStreamer>);
  friend void run_streamer_capture(std::shared_ptr<VideoStreamer>, std::string);
  friend struct StreamerAccess;

  struct PublishedState {
    std::string state;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> next_retry_ms;
  };
  /// One running capture loop: set when its blocking job returns.
  struct CaptureTask {
    utils::WatchReceiver<bool> done;
  };

  void set_lost_device(std::optional<std::string> path, std::optional<std::string> reason);
  void start_background_tasks();
  void spawn(asio::awaitable<void> task, std::string name);

  // Given.
  const StreamerEnv env_;
  const std::shared_ptr<stream::MjpegStreamHandler> hub_;

  // Owned.
  mutable std::mutex fields_mutex_;  // state_, config_, current_device_, lost_*, capture_restart_
  StreamerState state_ = StreamerState::Uninitialized;
  StreamerConfig config_;
  std::optional<VideoDeviceInfo> current_device_;
  std::optional<std::string> lost_device_path_;
  std::optional<std::string> lost_device_reason_;
  CaptureRestart capture_restart_;
  // Outlives the capture loop's runs: viewers that come and go during a loss stop and start it.
  pipeline::SignalLossLog signal_loss_;

  mutable std::shared_mutex bus_mutex_;
  std::shared_ptr<EventBus> bus_;
  mutable std::mutex published_mutex_;
  mutable std::optional<PublishedState> last_published_;

  utils::AsyncMutex start_lock_;
  utils::AsyncMutex capture_task_mutex_;
  std::optional<CaptureTask> capture_task_;  // under capture_task_mutex_

  std::atomic<std::uint64_t> next_retry_ms_{0};
  std::atomic<std::uint32_t> capture_fps_x100_{0};
  std::atomic<std::uint32_t> recovery_attempts_{0};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> capture_active_{false};
  std::atomic<bool> config_changing_{false};
  std::atomic<bool> background_tasks_started_{false};
  std::atomic<bool> recovery_in_progress_{false};

  utils::TaskGroup tasks_;  // statistics, auto-pause, device recovery
};

/// Finds the first enumerated capture device and settles format and resolution.
asio::awaitable<Result<>> init_video_streamer(std::shared_ptr<VideoStreamer> streamer);
/// The first enumerated capture device, or "No video capture devices found". Blocks.
Result<VideoDeviceInfo> find_best_device(const VideoPlatform& platform = default_video_platform());
/// The preferred format when the device offers it (or is a bridge without signal), else its
/// first one.
Result<PixelFormat> select_format(const VideoDeviceInfo& device, PixelFormat preferred);
/// The preferred size when listed (or on a bridge without signal), else the first listed one; a
/// bridge with signal always takes its first listed size.
Result<Resolution> select_resolution(const VideoDeviceInfo& device, PixelFormat format,
                                     std::uint32_t preferred_width, std::uint32_t preferred_height);

/// Starts the capture loop unless one is active; initialises an uninitialised streamer first.
asio::awaitable<Result<>> start_video_streaming(std::shared_ptr<VideoStreamer> streamer);
/// Stops the capture loop and returns once it has ended; the state becomes Ready.
asio::awaitable<Result<>> stop_video_streaming(std::shared_ptr<VideoStreamer> streamer);

/// Switches to another device ("auto": the first one), format, size or rate. Capture is stopped
/// and not restarted: the next client starts it.
asio::awaitable<Result<>> apply_streamer_config(std::shared_ptr<VideoStreamer> streamer,
                                                std::string device, PixelFormat format,
                                                std::uint32_t width, std::uint32_t height,
                                                std::uint32_t fps);

/// The capture loop. Blocks until stopped, idle, failed or lost; runs on a blocking-pool thread,
/// never on a thread of the runtime.
void run_streamer_capture(std::shared_ptr<VideoStreamer> streamer, std::string device_path);

/// Announces a lost device and starts its one recovery task.
asio::awaitable<void> handle_device_lost(std::shared_ptr<VideoStreamer> streamer);
/// Waits for the same device to come back (possibly under another node) and restarts capture.
asio::awaitable<void> run_device_recovery(std::shared_ptr<VideoStreamer> streamer,
                                          std::string device_text, VideoDeviceIdentity identity);
asio::awaitable<Result<>> reinit_device(std::shared_ptr<VideoStreamer> streamer, std::string path);
asio::awaitable<Result<>> restart_capture(std::shared_ptr<VideoStreamer> streamer);

/// The bridge kind of a device's `bridge_kind` text; anything unknown or absent gives none.
std::optional<CsiBridgeKind> streamer_bridge_kind(const std::optional<std::string>& text);

}  // namespace tessery::video
