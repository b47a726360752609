#pragma once

#include "audio/audio_source.hpp"
#include "audio/capture.hpp"
#include "audio/opus_encoder.hpp"
#include "error.hpp"
#include "utils/task_group.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tessery::audio {

struct AudioStreamerConfig {
  AudioCaptureConfig capture;
  OpusConfig opus;
};

/// The capture part for a device: 48 kHz stereo, 20 ms periods, a 4096-frame buffer.
AudioStreamerConfig streamer_config_for(std::string device, AudioQuality quality);

enum class StreamerState : std::uint8_t { stopped = 0, starting = 1, running = 2, error = 3 };

struct StreamerTimings {
  std::chrono::milliseconds start_timeout{2000};
  std::chrono::milliseconds frame_timeout{2000};
};

/// Capture, 20 ms framing, Opus encoding and the fan-out to subscribers, for one start. The
/// stream task never waits for a subscriber: a full queue loses the packet for that subscriber.
class AudioStreamer : public std::enable_shared_from_this<AudioStreamer> {
 public:
  static std::shared_ptr<AudioStreamer> create(AudioStreamerConfig config,
                                               asio::any_io_executor executor,
                                               utils::BlockingPool* blocking,
                                               StreamerTimings timings = {});
  ~AudioStreamer();

  /// Opens the capture and waits until it runs; on failure the capture is stopped again.
  asio::awaitable<Result<void>> start();
  /// Ends capture and the stream task and closes every subscription. Once only.
  asio::awaitable<void> stop();

  AudioSubscription subscribe();
  /// Applies a new bitrate to the running encoder and to the configuration.
  Result<void> set_bitrate(std::uint32_t bitrate);

  StreamerState state() const { return state_.borrow(); }
  utils::WatchReceiver<StreamerState> watch_state() const { return state_.subscribe(); }
  /// The capture's failure once the state is error.
  CaptureStatus capture_status() const;
  std::size_t subscriber_count() const;
  std::uint64_t packets_dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t packets_sent() const { return packets_.load(std::memory_order_relaxed); }
  const std::string& device() const { return config_.capture.device; }

 private:
  AudioStreamer(AudioStreamerConfig config, asio::any_io_executor executor,
                utils::BlockingPool* blocking, StreamerTimings timings);
  static asio::awaitable<void> stream_task(std::shared_ptr<AudioStreamer> self,
                                           utils::BroadcastReceiver<AudioFramePtr> frames);
  void encode_and_deliver(std::span<const std::int16_t> pcm);
  void deliver(OpusPacketPtr packet);

  // given
  AudioStreamerConfig config_;
  asio::any_io_executor executor_;
  utils::BlockingPool* blocking_;
  StreamerTimings timings_;
  // owned
  utils::WatchSender<StreamerState> state_{StreamerState::stopped};
  std::unique_ptr<AudioCapturer> capturer_;  // set by start, kept until destruction
  mutable std::mutex encoder_mutex_;         // held for one encode or one bitrate change
  std::optional<OpusEncoder> encoder_;
  mutable std::mutex subscribers_mutex_;  // held only to copy or edit the list
  std::vector<AudioSubscriber> subscribers_;
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> packets_{0};
  std::shared_ptr<utils::LogThrottler> throttle_;
  utils::TaskGroup tasks_;
};

}  // namespace tessery::audio
