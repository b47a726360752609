#pragma once

#include "error.hpp"
#include "event_bus.hpp"
#include "utils/channel.hpp"
#include "utils/watch.hpp"
#include "video/codec/encode_step.hpp"
#include "video/pipeline/clock.hpp"
#include "video/pipeline/encoder_state.hpp"
#include "video/pipeline/signal_loss_log.hpp"
#include "video/capture/capture_stream.hpp"
#include "video/capture/frame_capture.hpp"
#include "video/device_info.hpp"
#include "video/platform.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessery::video::pipeline {

using codec::EncodedFrame;
using EncodedFramePtr = std::shared_ptr<const EncodedFrame>;
using FrameReceiver = utils::ChannelReceiver<EncodedFramePtr>;

/// Places in each subscriber's channel.
inline constexpr std::size_t kSubscriberCapacity = 4;

/// Where the pipeline captures from.
struct CaptureSource {
  std::string device_path;
  std::optional<std::string> subdev_path;
  std::optional<std::string> bridge_name;  // "rk628", "rkhdmirx", "tc358743", "unknown"
  std::uint32_t buffer_count = 4;
};

/// A queued change of the running encoder. `gop` only reaches the hardware transcoder.
struct PipelineCommand {
  std::int32_t bitrate_kbps = 0;
  std::int32_t gop = 0;
};

struct PipelineStateNotification {
  std::string state;  // "streaming", "no_signal", "device_busy"
  std::optional<std::string> reason;
  std::optional<std::uint64_t> next_retry_ms;
  friend bool operator==(const PipelineStateNotification&, const PipelineStateNotification&) = default;
};

struct CaptureGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Mjpeg;
  friend bool operator==(const CaptureGeometry&, const CaptureGeometry&) = default;
};

using video::FrameBuffer;
using video::FrameBufferPool;

/// One published frame, immutable once in the latest-frame slot.
struct CapturedFrame {
  std::shared_ptr<FrameBuffer> buffer;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  PixelFormat format = PixelFormat::Mjpeg;
  std::uint64_t sequence = 0;
  PipelineClock::time_point captured_at;
};

/// When one captured frame went through the encoder, for latency measurements.
struct FrameTiming {
  PipelineClock::time_point captured_at;
  PipelineClock::time_point encode_started;
  PipelineClock::time_point encode_done;
  std::uint64_t first_sequence = 0;  // of the packets it gave
  std::size_t packets = 0;
};

/// What the pipeline runs on; the defaults are the real ones.
struct PipelineEnvironment {
  const VideoPlatform* platform = &default_video_platform();
  PipelineClock* clock = &system_pipeline_clock();
  /// Builds the encoder side; empty: `create_encoder_state` with the global registry.
  std::function<Result<EncoderState>(const SharedVideoPipelineConfig&)> make_encoder;
  /// Called on the encoder thread after each encode, before the fan-out; empty: not called.
  std::function<void(const FrameTiming&)> on_frame_encoded;
  /// Shared by the pipelines built from one environment: a loss of signal that outlasts a
  /// pipeline's re-opens is still one loss in the log.
  std::shared_ptr<SignalLossLog> signal_loss = std::make_shared<SignalLossLog>();
};

namespace detail {

struct Subscriber {
  explicit Subscriber(utils::ChannelSender<EncodedFramePtr> s) : sender(std::move(s)) {}
  utils::ChannelSender<EncodedFramePtr> sender;
  std::atomic<std::uint64_t> dropped{0};
  bool lagging = false;  // encoder thread only: waits for a key frame after a loss
};

/// What the owner and the two threads share; the threads hold it, never the owner's object.
struct PipelineCore {
  PipelineCore(SharedVideoPipelineConfig c, PipelineEnvironment e)
      : config(c), env(std::move(e)) {}

  std::shared_mutex config_mutex;
  SharedVideoPipelineConfig config;
  const PipelineEnvironment env;

  utils::WatchSender<bool> running_watch{false};
  utils::WatchReceiver<bool> running_keep = running_watch.subscribe();
  std::atomic<bool> running_flag{false};
  codec::PipelineFrameState frame_state;  // key-frame request, packet numbers, profile watch
  utils::WatchReceiver<std::optional<std::string>> profile_keep = frame_state.h264_profile.subscribe();

  std::shared_mutex subscribers_mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  std::mutex stats_mutex;
  float current_fps = 0;

  std::shared_mutex command_mutex;
  std::optional<utils::ChannelSender<PipelineCommand>> command_sender;

  std::mutex geometry_mutex;
  std::optional<CaptureGeometry> capture_geometry;
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;

  std::shared_mutex callback_mutex;
  PipelineStateCallback state_callback;
  std::mutex notification_mutex;
  std::optional<PipelineStateNotification> last_notification;

  // The latest-frame slot and the frame watch, made by the start. The watch only wakes the
  // encoder; the slot's number tells it whether the frame there is one it has not encoded yet.
  std::shared_mutex slot_mutex;
  std::shared_ptr<const CapturedFrame> latest_frame;
  std::uint64_t latest_number = 0;
  utils::WatchSender<std::uint64_t> frame_watch{0};

  std::size_t open_subscribers();
  void notify(PipelineStateNotification n);
  void set_last_error(std::string text);
  void set_geometry(CaptureGeometry g);
  /// Clears the running state and wakes the encoder thread.
  void mark_stopped();
};

}  // namespace detail

/// One capture device, one encoder, any number of subscribers. Started once; any change of
/// codec, size, format or preset takes a new pipeline. Dropping the last reference stops it and
/// waits for its threads.
class SharedVideoPipeline {
public:
  static std::shared_ptr<SharedVideoPipeline> create(SharedVideoPipelineConfig config,
                                                     PipelineEnvironment env = {});
  ~SharedVideoPipeline();
  SharedVideoPipeline(const SharedVideoPipeline&) = delete;
  SharedVideoPipeline& operator=(const SharedVideoPipeline&) = delete;

  void set_state_callback(PipelineStateCallback callback);
  /// Opens the device, builds the encoder and starts both threads. Blocks (device open, encoder
  /// creation): run it on a blocking pool or a thread of its own.
  Result<> start(const CaptureSource& source);
  FrameReceiver subscribe();
  void request_keyframe();
  /// Queues a bitrate (and, on the transcoder path, GOP) change for the next encoded frame.
  bool send_command(PipelineCommand command);
  void stop();
  /// Stops and waits for both threads: warns after `timeout`, then keeps waiting, so neither the
  /// device nor the encoder is still held when this returns. Blocks.
  void stop_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(3));

  bool is_running() const;
  utils::WatchReceiver<bool> subscribe_running() const;
  utils::WatchReceiver<std::optional<std::string>> subscribe_h264_profile() const;
  SharedVideoPipelineConfig get_config() const;
  float get_current_fps() const;
  std::optional<CaptureGeometry> capture_geometry() const;
  std::optional<std::string> last_error() const;
  /// The last state notification the capture side gave; none before the first.
  std::optional<PipelineStateNotification> last_state() const;
  /// Frames a subscriber lost because its channel was full, summed over the open ones.
  std::uint64_t dropped_frames() const;
  /// Subscribers whose receiver is still open.
  std::size_t subscriber_count() const { return core_->open_subscribers(); }

  explicit SharedVideoPipeline(std::shared_ptr<detail::PipelineCore> core) : core_(std::move(core)) {}

private:
  void join_threads(std::chrono::milliseconds timeout);

  std::shared_ptr<detail::PipelineCore> core_;
  std::mutex threads_mutex_;
  std::jthread encoder_thread_;
  std::jthread capture_thread_;
  std::future<void> encoder_done_;
  std::future<void> capture_done_;
};

/// The encoder thread's share of a start.
struct EncoderThreadContext {
  std::shared_ptr<detail::PipelineCore> pipeline;
  EncoderState state;
  utils::WatchReceiver<std::uint64_t> frames;
  utils::ChannelReceiver<PipelineCommand> commands;
};

/// The capture thread's share of a start.
struct CaptureThreadContext {
  std::shared_ptr<detail::PipelineCore> pipeline;
  std::string device_path;
  std::unique_ptr<CaptureStream> stream;  // opened by the start, or none
  std::optional<std::pair<std::string, std::optional<CsiBridgeKind>>> subdev;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  PixelFormat format = PixelFormat::Mjpeg;
  std::uint32_t buffer_count = 1;
  std::shared_ptr<FrameBufferPool> pool;
};

void run_encoder_loop(EncoderThreadContext context);
void run_capture_loop(CaptureThreadContext context);

/// Waits out a missing signal on the bridge sub-device: returns when it locks, after 20 s, or when
/// the pipeline stops. Returns at once without a sub-device.
void poll_no_signal(const std::optional<std::pair<std::string, std::optional<CsiBridgeKind>>>& subdev,
                    detail::PipelineCore& pipeline);

}  // namespace tessery::video::pipeline
