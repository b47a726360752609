#pragma once

#include "config/sections.hpp"
#include "config/store.hpp"
#include "error.hpp"
#include "event_bus.hpp"
#include "system_event.hpp"
#include "utils/asio.hpp"
#include "video/codec_constraints.hpp"
#include "video/pipeline/shared_pipeline.hpp"
#include "video/streamer/video_streamer.hpp"
#include "webrtc/webrtc_stream_control.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tessery::video {

/// The result of a mode-switch request.
struct ModeSwitchOutcome {
  std::optional<std::string> transition_id;
  bool switch_started = false;
  bool switch_in_progress = false;
};

/// Owns the stream mode: MJPEG through the streamer, or WebRTC through the shared pipeline. A
/// switch runs as a background task that stops the old mode, starts the new one, persists the
/// mode and reports each step as a "stream.*" event. Every field is taken for one copy under
/// `mutex_`, never across an await.
class VideoStreamManager : public std::enable_shared_from_this<VideoStreamManager> {
 public:
  /// `webrtc` may be absent (tests of the MJPEG side): WebRTC mode then only keeps capture
  /// initialised and no encoded frames can be subscribed.
  static std::shared_ptr<VideoStreamManager> create(
      std::shared_ptr<VideoStreamer> streamer,
      std::shared_ptr<webrtc::WebRtcStreamControl> webrtc = nullptr);

  const std::shared_ptr<VideoStreamer>& streamer() const { return streamer_; }
  const std::shared_ptr<webrtc::WebRtcStreamControl>& webrtc() const { return webrtc_; }
  config::StreamMode mode() const;
  void set_mode(config::StreamMode mode);
  void set_event_bus(std::shared_ptr<EventBus> bus);
  void set_config_store(std::shared_ptr<config::ConfigStore> store);
  std::shared_ptr<config::ConfigStore> config_store() const;
  std::optional<std::string> transition_id() const;
  bool switching() const { return switching_.load(); }

  /// "mjpeg", or in WebRTC mode the API name of the WebRTC codec.
  asio::awaitable<std::string> current_stream_mode_name(config::StreamMode mode);
  /// Publishes on the bus when one is installed; dropped otherwise.
  void publish_stream_event(SystemEvent event) const;

 private:
  VideoStreamManager(std::shared_ptr<VideoStreamer> streamer,
                     std::shared_ptr<webrtc::WebRtcStreamControl> webrtc)
      : streamer_(std::move(streamer)), webrtc_(std::move(webrtc)) {}

  friend asio::awaitable<Result<ModeSwitchOutcome>> request_mode_switch(
      std::shared_ptr<VideoStreamManager>, config::StreamMode);
  friend asio::awaitable<void> run_mode_switch(std::shared_ptr<VideoStreamManager>, std::string,
                                               config::StreamMode, config::StreamMode);
  void set_transition_id(std::optional<std::string> id);

  const std::shared_ptr<VideoStreamer> streamer_;
  const std::shared_ptr<webrtc::WebRtcStreamControl> webrtc_;
  mutable std::shared_mutex mutex_;
  config::StreamMode mode_ = config::StreamMode::mjpeg;
  std::shared_ptr<EventBus> events_;
  std::shared_ptr<config::ConfigStore> config_store_;
  std::optional<std::string> transition_id_;
  std::atomic<bool> switching_{false};
};

/// "WebRTC" or "Mjpeg", the form log lines use.
std::string_view stream_mode_log_name(config::StreamMode mode);

/// Start-up: stores the mode and initialises an uninitialised streamer; never fails (a failure
/// is logged and start-up goes on).
asio::awaitable<void> init_stream_manager(std::shared_ptr<VideoStreamManager> manager,
                                          config::StreamMode mode);
/// Answers at once; a switch to another mode runs in a task of its own.
asio::awaitable<Result<ModeSwitchOutcome>> request_mode_switch(
    std::shared_ptr<VideoStreamManager> manager, config::StreamMode new_mode);
/// MJPEG mode: starts the streamer. WebRTC mode: initialises capture and hands the capture
/// settings to the WebRTC side.
asio::awaitable<Result<>> ensure_streamer_started(std::shared_ptr<VideoStreamManager> manager);
/// The audio controller's hook: once audio came back by itself, the WebRTC sessions take up the
/// new stream, in a task of their own. Holds the manager weakly: the audio controller never keeps
/// it alive, and a manager that is gone is left alone.
std::function<void()> audio_recovered_hook(std::weak_ptr<VideoStreamManager> manager);
/// Hands the capture geometry, and the device when one is configured, to the WebRTC side; false
/// when no device is configured.
asio::awaitable<bool> hand_capture_to_webrtc(std::shared_ptr<VideoStreamer> streamer,
                                             std::shared_ptr<webrtc::WebRtcStreamControl> webrtc,
                                             StreamerConfig config);
/// Copies the streamer's capture settings and device to the WebRTC side.
asio::awaitable<void> sync_webrtc_capture_source(std::shared_ptr<VideoStreamManager> manager,
                                                 std::string reason);
/// A channel of encoded frames from the shared pipeline, started if needed, in either mode; none
/// on any failure (logged). The receiver must be drained: its 4 places are all it gets.
asio::awaitable<std::optional<pipeline::FrameReceiver>> subscribe_encoded_frames(
    std::shared_ptr<VideoStreamManager> manager);
/// Makes the shared pipeline encode in `codec` (the WebRTC sessions are closed on a change).
asio::awaitable<Result<>> set_stream_codec(std::shared_ptr<VideoStreamManager> manager,
                                           codec::VideoCodecType codec);
/// Asks the running shared pipeline for a key frame next; VideoError when none runs.
asio::awaitable<Result<>> request_stream_keyframe(std::shared_ptr<VideoStreamManager> manager);
/// The stream manager's side of a new video configuration.
asio::awaitable<Result<>> apply_video_config(std::shared_ptr<VideoStreamManager> manager,
                                             std::string device, PixelFormat format,
                                             std::uint32_t width, std::uint32_t height,
                                             std::uint32_t fps);
/// The constraints of the configuration in force; unrestricted without a configuration store.
StreamCodecConstraints current_codec_constraints(const VideoStreamManager& manager);
/// Brings the mode and codec into line with the constraints; a message when it switched.
asio::awaitable<Result<std::optional<std::string>>> enforce_codec_constraints(
    std::shared_ptr<VideoStreamManager> manager);
/// The status snapshot of the active stream.
asio::awaitable<StreamerStats> get_streamer_stats(std::shared_ptr<VideoStreamManager> manager);
/// In WebRTC mode, the reason key of the no signal the running pipeline reports; none while it
/// has a signal, without a pipeline and in MJPEG mode.
std::optional<std::string> webrtc_no_signal_reason(const VideoStreamManager& manager);
/// The "video" member of the device-info snapshot. Cannot fail.
asio::awaitable<DeviceInfo::Video> collect_video_info(std::shared_ptr<VideoStreamManager> manager);

}  // namespace tessery::video
