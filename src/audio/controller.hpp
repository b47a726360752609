#pragma once

#include "audio/audio_source.hpp"
#include "audio/device.hpp"
#include "audio/monitor.hpp"
#include "audio/opus_encoder.hpp"
#include "audio/streamer.hpp"
#include "error.hpp"
#include "utils/rwlock.hpp"
#include "utils/semaphore.hpp"
#include "utils/task_group.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessery {
class EventBus;
}

namespace tessery::audio {

struct AudioControllerConfig {
  std::string device;  // empty: chosen by discovery at the next start
  bool enabled = false;
  AudioQuality quality = AudioQuality::balanced;
  friend bool operator==(const AudioControllerConfig&, const AudioControllerConfig&) = default;
};

/// What the audio does: "streaming", "audio_reconnecting" (a recovery is trying devices) or
/// "stopped".
enum class AudioState : std::uint8_t { stopped, streaming, reconnecting };
std::string_view audio_state_name(AudioState state);

/// Told when a recovery has put a new stream in place (the stream manager's sessions take it up).
using StreamManagerHook = std::function<void()>;

struct AudioStatus {
  bool enabled = false;
  bool streaming = false;
  AudioState state = AudioState::stopped;
  std::optional<std::string> device;
  AudioQuality quality = AudioQuality::balanced;
  std::uint64_t subscriber_count = 0;
  std::optional<std::string> error;
};

struct AudioControllerEnv {
  asio::any_io_executor executor;
  utils::BlockingPool* blocking = nullptr;  // device probes; nullptr runs them inline (tests)
  AudioRoots roots;
  StreamerTimings timings;
  std::chrono::milliseconds retry_delay{1000};
};

/// The one owner of the running audio stream: starts and stops it, reports failures to the
/// monitor and brings audio back after a device loss. Starts, stops and recoveries run one at a
/// time; a stop ends a running recovery, which never installs a stream after it.
class AudioController final : public AudioSource,
                              public std::enable_shared_from_this<AudioController> {
 public:
  static std::shared_ptr<AudioController> create(AudioControllerEnv env,
                                                 AudioControllerConfig config);
  ~AudioController() override;

  void set_event_bus(std::shared_ptr<EventBus> bus);
  asio::awaitable<void> set_stream_manager_hook(std::shared_ptr<const StreamManagerHook> hook);

  asio::awaitable<Result<void>> start_streaming();
  asio::awaitable<Result<void>> stop_streaming();
  asio::awaitable<bool> is_streaming();
  /// Enumerates the capture devices (the running one marked busy) and keeps the list.
  asio::awaitable<Result<std::vector<AudioDeviceInfo>>> list_devices();
  /// Takes an enumerated device by its name or a part of its description; restarts a running
  /// stream on it. Gives the device name stored.
  asio::awaitable<Result<std::string>> select_device(std::string text);
  /// A live bitrate change of a running stream; the next start uses the whole quality.
  asio::awaitable<Result<void>> set_quality(AudioQuality quality);
  /// Stops a running stream, takes the new settings and starts again when enabled.
  asio::awaitable<Result<void>> apply_config(AudioControllerConfig config);
  asio::awaitable<AudioStatus> status();
  AudioControllerConfig config() const;
  /// Stops streaming and any recovery, for the process's end.
  asio::awaitable<void> shutdown();

  asio::awaitable<std::optional<AudioSubscription>> subscribe() override;
  utils::WatchReceiver<std::uint64_t> stream_changes() const override {
    return changes_.subscribe();
  }

  const AudioMonitor& monitor() const { return monitor_; }
  bool recovery_in_progress() const { return recovering_.load(); }

 private:
  AudioController(AudioControllerEnv env, AudioControllerConfig config);

  using Slot = utils::AsyncRwLock<std::shared_ptr<AudioStreamer>>;

  asio::awaitable<Result<std::vector<AudioDeviceInfo>>> enumerate(
      std::optional<std::string> in_use);
  std::shared_ptr<AudioStreamer> make_streamer(std::string device, AudioQuality quality) const;
  // Puts a started streamer into the slot and watches it; the lifecycle lock is held.
  asio::awaitable<void> install(std::shared_ptr<AudioStreamer> streamer);
  void start_recovery(std::string device, std::string reason);
  void notify_device_info() const;
  asio::awaitable<void> call_stream_manager_hook();
  void bump_changes() const { changes_.send_replace(changes_.borrow() + 1); }
  static asio::awaitable<void> watch(std::weak_ptr<AudioController> self,
                                     std::shared_ptr<AudioStreamer> streamer,
                                     std::uint64_t generation);
  static asio::awaitable<void> recover(std::shared_ptr<AudioController> self, std::string device,
                                       std::string reason, std::uint64_t generation);

  // given
  AudioControllerEnv env_;
  // owned
  mutable std::mutex settings_mutex_;  // never held across an await
  AudioControllerConfig settings_;
  std::vector<AudioDeviceInfo> devices_;  // the last enumeration
  Slot slot_;
  utils::AsyncMutex lifecycle_;  // one start, stop or recovery install at a time
  std::shared_ptr<EventBus> bus_;
  utils::AsyncRwLock<std::shared_ptr<const StreamManagerHook>> stream_manager_hook_;
  AudioMonitor monitor_;
  std::atomic<bool> recovering_{false};
  std::atomic<bool> reconnecting_{false};     // from a recovery's first attempt to its end
  std::atomic<std::uint64_t> generation_{0};  // raised by every stop
  utils::WatchSender<std::uint64_t> changes_{0};
  utils::TaskGroup watchers_;
  utils::TaskGroup recovery_;
};

}  // namespace tessery::audio
