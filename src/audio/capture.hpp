#pragma once

#include "utils/blocking_pool.hpp"
#include "utils/broadcast.hpp"
#include "utils/throttle.hpp"
#include "utils/watch.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessery::audio {

struct AudioCaptureConfig {
  std::string device;  // an ALSA PCM name
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t frame_size = 960;
  std::uint32_t buffer_frames = 4096;
  std::uint32_t period_frames = 960;
};

enum class CaptureState : std::uint8_t { stopped = 0, running = 1, error = 2 };

struct CaptureStatus {
  CaptureState state = CaptureState::stopped;
  std::string error;         // why, in `error`, without the error kind's prefix
  bool device_lost = false;  // the failure was the device going away
  friend bool operator==(const CaptureStatus&, const CaptureStatus&) = default;
};

/// One captured block of interleaved signed 16-bit little-endian PCM.
struct AudioFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t samples = 0;  // frames in the block
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::time_point timestamp;
};
using AudioFramePtr = std::shared_ptr<const AudioFrame>;

/// Sends alsa-lib's own messages (stderr by default) to the log at debug level.
void route_alsa_messages();

/// Reads PCM from one ALSA capture device on a thread of its own and publishes it block by
/// block. The device is opened non-blocking and waited on with a bounded poll that `stop` also
/// wakes, so a device that delivers nothing never holds up a stop.
class AudioCapturer {
 public:
  explicit AudioCapturer(AudioCaptureConfig config, std::size_t channel_capacity = 16);
  AudioCapturer(const AudioCapturer&) = delete;
  AudioCapturer& operator=(const AudioCapturer&) = delete;
  /// Stops and joins a running capture.
  ~AudioCapturer();

  /// Opens the device on the capture thread; watch `state()` for running or error.
  void start();
  /// Returns once the capture thread has ended; the join runs on `blocking` when given.
  asio::awaitable<void> stop(utils::BlockingPool* blocking);

  utils::BroadcastReceiver<AudioFramePtr> subscribe() const { return frames_.subscribe(); }
  utils::WatchReceiver<CaptureStatus> state() const { return state_.subscribe(); }
  CaptureStatus status() const { return state_.borrow(); }
  const AudioCaptureConfig& config() const { return config_; }
  /// Blocks read since the capturer was made; also counted with nobody listening.
  std::uint64_t blocks_read() const { return sequence_.load(std::memory_order_relaxed); }

 private:
  struct Shared;
  void join();

  AudioCaptureConfig config_;
  utils::WatchSender<CaptureStatus> state_;
  utils::BroadcastSender<AudioFramePtr> frames_;
  std::atomic<std::uint64_t> sequence_{0};
  std::shared_ptr<utils::LogThrottler> throttle_;
  std::shared_ptr<Shared> shared_;  // stop flag and wake-up descriptor of the running thread
  std::jthread thread_;             // joins when dropped, also inside an unrun blocking job
};

}  // namespace tessery::audio
