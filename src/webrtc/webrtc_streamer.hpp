#pragma once

#include "config/sections.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/rwlock.hpp"
#include "utils/semaphore.hpp"
#include "webrtc/session.hpp"
#include "webrtc/universal_session.hpp"
#include "webrtc/webrtc_stream_control.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessery::video::codec {
class EncoderRegistry;
}

namespace tessery::webrtc {

using video::pipeline::SharedVideoPipeline;
using PipelinePtr = std::shared_ptr<SharedVideoPipeline>;

/// The capture and encoder settings every pipeline is built with.
struct WebRtcVideoSettings {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  video::PixelFormat format = video::PixelFormat::Mjpeg;
  std::uint32_t fps = 30;
  video::pipeline::BitratePreset bitrate_preset;
  std::optional<video::codec::EncoderBackend> encoder_backend;  // none: the registry's best
};

video::pipeline::BitratePreset pipeline_bitrate_preset(const config::BitratePreset& preset);
/// The backend an `encoder` setting asks for; none for auto.
std::optional<video::codec::EncoderBackend> encoder_backend_of(config::EncoderType type);
/// The backend WebRTC video runs with for an `encoder` setting: the one it asks for, or none (the
/// registry's best) when `registry` lacks it, as after a configuration restored from another
/// board.
std::optional<video::codec::EncoderBackend> usable_encoder_backend(
    const video::codec::EncoderRegistry& registry, config::EncoderType type);

/// What the streamer runs on. The executor and the pool must outlive it.
struct WebRtcStreamerEnv {
  asio::any_io_executor executor;
  utils::BlockingPool* blocking = nullptr;
  /// Camera, clock and encoder of every pipeline; the defaults are the real ones.
  video::pipeline::PipelineEnvironment pipeline;
  /// Whether `format` would be encoded in hardware; empty: the encoder registry decides.
  std::function<bool(video::codec::EncoderFormat)> hardware_check;
  /// A session not connected within `connect_limit`, disconnected for longer than `down_limit`,
  /// or connected but without an RTCP report from its viewer for longer than `silence_limit`
  /// (a viewer that vanished without a word) is closed; checked every `watch_period`.
  std::chrono::milliseconds connect_limit{30000};
  std::chrono::milliseconds down_limit{10000};
  std::chrono::milliseconds silence_limit{30000};
  std::chrono::milliseconds watch_period{1000};
};

/// What new sessions are built with, set once at start-up.
struct SessionHooks {
  /// The ICE servers of the configuration in force.
  std::function<IceServers()> ice_servers;
  /// Handles HID bytes from a session's data channel; empty: dropped.
  DataHandler on_data;
  /// Returns true once the login with that id has ended (logout, a login elsewhere, a password
  /// change, expiry); false when the wait was cancelled. Empty: sessions outlive their login.
  std::function<asio::awaitable<bool>(std::string login)> login_ended;
};

/// The ICE servers of a stream section in the agent's URI form. Only configured servers: the public
/// default offered to browsers is theirs to use, not a host this appliance contacts unasked.
IceServers agent_ice_servers(const config::StreamConfig& stream);

/// Sessions made without their offer (POST /api/webrtc/session) kept at once.
inline constexpr std::size_t kMaxSessionsAwaitingOffer = 64;

/// A session id as it may appear in a message or the log: long ones are cut.
std::string shown_session_id(std::string_view id);

struct OfferAnswer {
  std::string sdp;
  std::string session_id;
  std::vector<IceCandidate> candidates;
};

/// Owns the WebRTC sessions and the one shared pipeline that feeds them and every other
/// encoded-frame subscriber.
///
/// Plain fields are taken for one copy under `mutex_`; the session map is an async read-write
/// lock held across the closes of `close_all_sessions`; `build_mutex_` admits one pipeline build
/// at a time, so concurrent first viewers share one pipeline.
class WebRtcStreamer final : public WebRtcStreamControl,
                             public std::enable_shared_from_this<WebRtcStreamer> {
 public:
  static std::shared_ptr<WebRtcStreamer> create(
      WebRtcStreamerEnv env, WebRtcVideoSettings settings = {},
      video::codec::VideoCodecType codec = video::codec::VideoCodecType::h264);

  asio::awaitable<void> set_event_bus(std::shared_ptr<EventBus> bus) override;
  asio::awaitable<void> set_video_config(std::uint32_t width, std::uint32_t height,
                                         video::PixelFormat format, std::uint32_t fps) override;
  asio::awaitable<void> set_capture_device(std::string path, std::uint8_t jpeg_quality,
                                           std::optional<std::string> subdev,
                                           std::optional<std::string> bridge_kind,
                                           std::optional<std::string> driver) override;
  asio::awaitable<video::codec::VideoCodecType> video_codec() override;
  asio::awaitable<bool> is_hardware_encoded() override;
  asio::awaitable<std::size_t> close_all_and_release() override;
  asio::awaitable<void> release_pipeline() override;
  asio::awaitable<std::size_t> session_count() override;
  asio::awaitable<Result<PipelinePtr>> ensure_video_pipeline() override;
  asio::awaitable<Result<>> set_video_codec(video::codec::VideoCodecType codec) override;
  asio::awaitable<std::optional<float>> pipeline_current_fps() override;
  bool request_pipeline_keyframe() override;

  /// The running pipeline, or a new one built from the recorded device (and watched).
  asio::awaitable<Result<PipelinePtr>> create_shared_pipeline();
  /// Stops the pipeline when no session and no other subscriber is left.
  asio::awaitable<void> stop_pipeline_if_idle(std::string reason);
  asio::awaitable<std::size_t> close_all_sessions();
  /// Gives every session a new subscription of the (re)built pipeline.
  asio::awaitable<Result<std::size_t>> reconnect_sessions_to_pipeline(std::string reason) override;
  void set_device_loss_handler(std::function<void(std::string reason)> handler) override;
  void set_state_publisher(std::function<void(StreamStateChanged, bool first)> publisher) override;
  std::optional<video::pipeline::PipelineStateNotification> pipeline_capture_state() override;

  void set_session_hooks(SessionHooks hooks);
  /// Where sessions take their Opus packets from (the audio controller).
  void set_audio_controller(std::shared_ptr<audio::AudioSource> source);
  /// Whether new sessions get an Opus track.
  asio::awaitable<Result<>> set_audio_enabled(bool enabled);
  asio::awaitable<void> start_session_audio_receivers() override;
  std::shared_ptr<EventBus> event_bus() const;
  /// Recorded for the next pipeline build; none: the registry's best.
  void set_encoder_backend(std::optional<video::codec::EncoderBackend> backend);
  void set_bitrate_preset(video::pipeline::BitratePreset preset);
  /// Records the preset and hands it to the running pipeline's encoder, if one runs.
  Result<> apply_bitrate_preset(const config::BitratePreset& preset);
  /// A new session fed from the shared pipeline; it waits for its offer. A session made for a
  /// `login` (the id of the login that asked) is closed when that login ends.
  asio::awaitable<Result<std::string>> create_session(std::optional<std::string> login = {});
  /// Answers a browser's offer, for a session made earlier (`client_id`) or a new one made for
  /// `login`.
  asio::awaitable<Result<OfferAnswer>> handle_offer(std::string sdp,
                                                    std::optional<std::string> client_id,
                                                    std::optional<std::string> login = {});
  /// Closes one session and stops the pipeline when it was the last user.
  asio::awaitable<Result<>> close_session(std::string id, std::string reason);

  /// Adds a session made by the signalling side and starts its video from the pipeline.
  asio::awaitable<Result<>> add_session(std::shared_ptr<Session> session);
  asio::awaitable<std::shared_ptr<Session>> find_session(std::string id);
  /// Takes a session out of the registry (none when absent).
  asio::awaitable<std::shared_ptr<Session>> remove_session(std::string id);
  asio::awaitable<std::vector<std::shared_ptr<Session>>> list_sessions();

  WebRtcVideoSettings video_settings() const;
  std::optional<video::pipeline::CaptureSource> capture_source() const;
  /// Adopts the geometry the device negotiated; announces the change.
  void align_geometry_to_capture(std::uint32_t width, std::uint32_t height,
                                 video::PixelFormat format);
  const WebRtcStreamerEnv& env() const { return env_; }

  enum class StopOutcome { recovery, kept };
  /// The monitor's step once `p` stopped: clears it from the slot when it is still the current
  /// one, then starts a recovery (after an error) or a rebuild (after a geometry change).
  asio::awaitable<StopOutcome> clear_stopped_pipeline(PipelinePtr p);

 private:
  WebRtcStreamer(WebRtcStreamerEnv env, WebRtcVideoSettings settings,
                 video::codec::VideoCodecType codec)
      : env_(std::move(env)), settings_(settings), codec_(codec) {}

  /// A registered session, fed from the shared pipeline, without the bound on waiting ones.
  asio::awaitable<Result<std::string>> new_session(std::optional<std::string> login);
  /// Empties the pipeline slot; the old pipeline is stopped and released off the runtime.
  asio::awaitable<void> drop_pipeline(std::chrono::milliseconds wait);
  void start_session(const std::shared_ptr<Session>& session, const PipelinePtr& pipeline);
  asio::awaitable<void> start_audio(std::shared_ptr<UniversalSession> session);
  void spawn_monitor(const PipelinePtr& pipeline);
  static asio::awaitable<void> recover(std::shared_ptr<WebRtcStreamer> self, std::string reason);
  /// Closes the session once it is idle, down or silent for too long, or once its login ended.
  static asio::awaitable<void> watch_session(std::weak_ptr<WebRtcStreamer> self,
                                             std::weak_ptr<UniversalSession> session,
                                             std::optional<std::string> login);
  /// Returns why the session should close, once it should; ends at once when it has closed.
  static asio::awaitable<std::string> watch_liveness(std::weak_ptr<WebRtcStreamer> self,
                                                     std::weak_ptr<UniversalSession> session);
  static asio::awaitable<void> rebuild_after_geometry_change(std::shared_ptr<WebRtcStreamer> self);
  /// After a pipeline gave up waiting for a signal: a new one waits on, for the sessions left.
  static asio::awaitable<void> rebuild_after_no_signal(std::shared_ptr<WebRtcStreamer> self);
  /// Publishes the pipeline's state notifications for `device`.
  PipelineStateCallback state_callback(std::string device) const;

  const WebRtcStreamerEnv env_;
  mutable std::mutex mutex_;
  WebRtcVideoSettings settings_;
  video::codec::VideoCodecType codec_;
  std::optional<video::pipeline::CaptureSource> capture_;
  PipelinePtr pipeline_;
  std::shared_ptr<EventBus> bus_;

  SessionHooks hooks_;
  std::function<void(std::string)> device_loss_handler_;
  std::function<void(StreamStateChanged, bool first)> state_publisher_;
  std::shared_ptr<audio::AudioSource> audio_;
  bool audio_enabled_ = false;
  utils::AsyncMutex build_mutex_;
  utils::AsyncRwLock<std::map<std::string, std::shared_ptr<Session>>> sessions_;
  std::atomic<bool> recovering_{false};
};

}  // namespace tessery::webrtc
