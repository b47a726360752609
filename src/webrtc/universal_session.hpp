#pragma once

#include "audio/audio_source.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/channel.hpp"
#include "utils/watch.hpp"
#include "webrtc/session.hpp"
#include "webrtc/video_track.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessery::webrtc {

struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

/// The ICE servers a session's agent uses. The TURN URI carries credentials: never logged.
struct IceServers {
  std::optional<std::string> stun_uri;  // "stun://host:port"
  std::optional<std::string> turn_uri;  // "turn://user:password@host:port"
};

/// Bytes that arrived on the session's data channel, handled in arrival order.
using DataHandler = std::function<asio::awaitable<void>(std::vector<std::uint8_t>)>;

struct SessionOptions {
  std::string id;
  SessionCodec codec = SessionCodec::H264;
  std::uint32_t fps = 30;
  IceServers ice;
  asio::any_io_executor executor;
  utils::BlockingPool* blocking = nullptr;
  DataHandler on_data;  // empty: data-channel bytes are dropped
  /// An Opus track, when the browser's offer asks for audio.
  bool audio = false;
  /// Candidates found after the answer went out, then the end of gathering: trickled to the
  /// browser. Called on GStreamer's threads.
  std::function<void(const std::string& session_id, const IceCandidate&)> on_late_candidate;
  std::function<void(const std::string& session_id)> on_gathering_done;
};

struct SessionAnswer {
  std::string sdp;
  std::vector<IceCandidate> candidates;
};

/// Counters of one session's video delivery.
struct SessionVideoStats {
  std::uint64_t frames_sent = 0;
  std::uint64_t dropped_unconnected = 0;  // frames that came before the peer connected
  std::uint64_t packets = 0;
};

/// One browser's peer connection: a webrtcbin fed with our own RTP packets through appsrc, the
/// offer/answer exchange, ICE, the HID data channel and the video task that writes the shared
/// pipeline's frames.
class UniversalSession final : public Session,
                               public std::enable_shared_from_this<UniversalSession> {
 public:
  static std::shared_ptr<UniversalSession> create(SessionOptions options);
  ~UniversalSession() override;

  const std::string& id() const override { return options_.id; }
  SessionCodec codec() const override { return options_.codec; }
  SessionConnectionState connection_state() const override { return state_.load(); }
  void start_video(video::pipeline::FrameReceiver frames,
                   std::function<void()> request_keyframe) override;
  asio::awaitable<Result<>> close() override;

  /// Applies the browser's offer and answers it. Blocks (GStreamer promises, ICE gathering):
  /// runs on the blocking pool.
  Result<SessionAnswer> negotiate(const std::string& offer_sdp);
  Result<> add_remote_candidate(std::uint32_t mline_index, const std::string& candidate);
  SessionVideoStats video_stats() const;
  bool has_audio_track() const;
  /// Replaces the session's audio delivery with one fed from `packets`; without an Opus track
  /// the subscription is dropped.
  void start_audio(audio::AudioSubscription packets);
  std::uint64_t audio_packets_sent() const { return audio_sent_.load(); }
  std::chrono::steady_clock::time_point created_at() const { return created_; }
  /// When the peer connection last left Connected (or none while connected / never connected).
  std::optional<std::chrono::steady_clock::time_point> down_since() const;
  bool ever_connected() const { return ever_connected_.load(); }
  /// Whether an offer came for this session (answered or not).
  bool offered() const { return offered_.load(); }

  struct Gst;  // the GStreamer objects, behind this header

 private:
  explicit UniversalSession(SessionOptions options);
  static asio::awaitable<void> run_video_track(std::shared_ptr<UniversalSession> self,
                                               video::pipeline::FrameReceiver frames,
                                               std::function<void()> request_keyframe,
                                               std::uint64_t generation);
  static asio::awaitable<void> run_audio_track(std::shared_ptr<UniversalSession> self,
                                               audio::AudioSubscription packets,
                                               std::uint64_t generation);
  /// One Opus packet as one RTP packet, `advance` samples after the previous one.
  Result<> write_opus(std::span<const std::uint8_t> packet, std::uint32_t advance);
  static asio::awaitable<void> run_data_channel(
      std::shared_ptr<UniversalSession> self, utils::ChannelReceiver<std::vector<std::uint8_t>> rx);
  void set_state(SessionConnectionState state);
  /// False with the reason in `error` when appsrc refused the packet.
  bool push_rtp(std::span<const std::uint8_t> packet, std::string& error);
  /// One access unit as RTP packets; the first refused packet's reason is the error.
  Result<> write_video(const video::pipeline::EncodedFrame& frame,
                       std::span<const std::uint8_t> data);
  void request_keyframe_from_peer();
  void release_gst();
  static void teardown(std::unique_ptr<Gst> g);

  friend struct GstCallbacks;

  const SessionOptions options_;
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::atomic<SessionConnectionState> state_{SessionConnectionState::New};
  utils::WatchSender<SessionConnectionState> state_watch_{SessionConnectionState::New};
  H264ParameterSetCache h264_sets_;
  std::atomic<bool> ever_connected_{false};
  std::atomic<bool> offered_{false};
  std::atomic<std::int64_t> down_since_ns_{0};
  std::atomic<std::uint64_t> video_generation_{0};
  std::atomic<std::uint64_t> frames_sent_{0};
  std::atomic<std::uint64_t> dropped_unconnected_{0};
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> audio_generation_{0};
  std::atomic<std::uint64_t> audio_sent_{0};

  std::mutex negotiate_mutex_;  // one negotiation or release at a time; taken before mutex_
  mutable std::mutex mutex_;    // gst_, keyframe_, candidates_
  std::unique_ptr<Gst> gst_;
  /// gst_'s webrtcbin, for the callbacks that must not take mutex_.
  std::atomic<void*> current_webrtc_{nullptr};
  std::function<void()> keyframe_;
  std::vector<IceCandidate> candidates_;
  bool answered_ = false;  // later candidates trickle instead of joining `candidates_`
  std::optional<utils::ChannelSender<std::vector<std::uint8_t>>> data_tx_;
};

/// Makes the process's DTLS certificate, which every session's DTLS shares and would otherwise
/// make during the first viewer's negotiation. Blocks (key generation): for the blocking pool.
void prepare_dtls_certificate();

/// The host addresses a session's ICE agent gathers on: IPv4 except link-local; IPv6 except
/// the unspecified, loopback, unique-local and link-local ones.
bool usable_local_address(const std::string& address);

}  // namespace tessery::webrtc
