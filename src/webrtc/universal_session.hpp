#pragma once

#include "audio/audio_source.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/channel.hpp"
#include "utils/watch.hpp"
#include "webrtc/mdns_mode.hpp"
#include "webrtc/session.hpp"
#include "webrtc/video_track.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  /// Disabled: the browser's mDNS candidates are dropped. Otherwise the agent resolves them;
  /// webrtcbin gathers none of its own, so query-and-gather works as query-only.
  MdnsMode mdns = MdnsMode::query_only;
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

/// One browser's peer connection: the offer/answer exchange, ICE, the HID data channel and the
/// video and audio tasks that write the shared pipeline's frames. The peer connection itself is
/// GStreamer's webrtcbin, fed with our own RTP packets through appsrc; it lives in the module
/// loaded by the first session, so a server that never makes one never maps GStreamer.
class UniversalSession : public Session, public std::enable_shared_from_this<UniversalSession> {
 public:
  /// Fails when the WebRTC module cannot be loaded; the error carries the loader's reason.
  static Result<std::shared_ptr<UniversalSession>> create(SessionOptions options);
  ~UniversalSession() override;

  const std::string& id() const override { return options_.id; }
  SessionCodec codec() const override { return options_.codec; }
  SessionConnectionState connection_state() const override { return state_.load(); }
  void start_video(video::pipeline::FrameReceiver frames,
                   std::function<void()> request_keyframe) override;
  asio::awaitable<Result<>> close() override;

  /// Applies the browser's offer and answers it. Blocks (GStreamer promises, ICE gathering):
  /// runs on the blocking pool.
  virtual Result<SessionAnswer> negotiate(const std::string& offer_sdp) = 0;
  virtual Result<> add_remote_candidate(std::uint32_t mline_index,
                                        const std::string& candidate) = 0;
  /// Whether a remote candidate goes to the agent: an mDNS one only when mDNS is not disabled.
  bool takes_candidate(std::string_view candidate) const;
  /// The browser's offer as the agent gets it: without mDNS candidates when mDNS is disabled.
  std::string offer_for_agent(std::string sdp) const;
  SessionVideoStats video_stats() const;
  virtual bool has_audio_track() const = 0;
  /// Replaces the session's audio delivery with one fed from `packets`; without an Opus track
  /// the subscription is dropped.
  void start_audio(audio::AudioSubscription packets);
  std::uint64_t audio_packets_sent() const { return audio_sent_.load(); }
  std::chrono::steady_clock::time_point created_at() const { return created_; }
  /// When the peer connection last left Connected (or none while connected / never connected).
  std::optional<std::chrono::steady_clock::time_point> down_since() const;
  bool ever_connected() const { return ever_connected_.load(); }
  /// When the viewer last showed it is there: its last RTCP report, or the start of the
  /// connection or of the negotiation when none came since; none before either.
  std::optional<std::chrono::steady_clock::time_point> heard_at() const;
  /// The longest wait seen between two of the viewer's RTCP reports, up to `kMaxReportGap`. A
  /// viewer reports every few seconds, not at once: its silence counts from when its next report
  /// was due, so one whose reports resume after a stall is heard again before it is closed.
  std::chrono::steady_clock::duration report_gap() const;
  static constexpr std::chrono::seconds kMaxReportGap{10};
  /// Whether an offer came for this session (answered or not).
  bool offered() const { return offered_.load(); }

 protected:
  explicit UniversalSession(SessionOptions options);

  /// One access unit as RTP packets; the first refused packet's reason is the error.
  virtual Result<> write_video(const video::pipeline::EncodedFrame& frame,
                               std::span<const std::uint8_t> data) = 0;
  /// One Opus packet as one RTP packet, `advance` samples after the previous one.
  virtual Result<> write_opus(std::span<const std::uint8_t> packet, std::uint32_t advance) = 0;
  /// Gives back the peer connection and all it holds. Blocks (joins GStreamer's threads).
  virtual void release() = 0;

  void set_state(SessionConnectionState state);
  /// An RTCP report came from the viewer (its receiver reports keep coming while it plays).
  /// Called on GStreamer's threads.
  void note_peer_report();
  /// A fresh start of the silence (connected, or a new connection), which is no report.
  void restart_silence();
  void request_keyframe_from_peer();
  static asio::awaitable<void> run_data_channel(
      std::shared_ptr<UniversalSession> self, utils::ChannelReceiver<std::vector<std::uint8_t>> rx);

  const SessionOptions options_;
  std::atomic<SessionConnectionState> state_{SessionConnectionState::New};
  std::atomic<bool> offered_{false};
  std::atomic<std::uint64_t> packets_{0};

  mutable std::mutex mutex_;  // keyframe_, candidates_, answered_, data_tx_ and the peer's own
  std::vector<IceCandidate> candidates_;
  bool answered_ = false;  // later candidates trickle instead of joining `candidates_`
  std::optional<utils::ChannelSender<std::vector<std::uint8_t>>> data_tx_;
  std::function<void()> keyframe_;

 private:
  static asio::awaitable<void> run_video_track(std::shared_ptr<UniversalSession> self,
                                               video::pipeline::FrameReceiver frames,
                                               std::function<void()> request_keyframe,
                                               std::uint64_t generation);
  static asio::awaitable<void> run_audio_track(std::shared_ptr<UniversalSession> self,
                                               audio::AudioSubscription packets,
                                               std::uint64_t generation);

  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  utils::WatchSender<SessionConnectionState> state_watch_{SessionConnectionState::New};
  H264ParameterSetCache h264_sets_;
  std::atomic<bool> ever_connected_{false};
  std::atomic<std::int64_t> down_since_ns_{0};
  std::atomic<std::int64_t> heard_ns_{0};
  std::atomic<std::int64_t> last_report_ns_{0};  // the last report itself, not a fresh start
  std::atomic<std::int64_t> report_gap_ns_{0};
  std::atomic<std::uint64_t> video_generation_{0};
  std::atomic<std::uint64_t> frames_sent_{0};
  std::atomic<std::uint64_t> dropped_unconnected_{0};
  std::atomic<std::uint64_t> audio_generation_{0};
  std::atomic<std::uint64_t> audio_sent_{0};
};

/// Makes the process's DTLS certificate, which every session's DTLS shares and would otherwise
/// make during the first viewer's negotiation; loads the WebRTC module. Blocks (key generation):
/// for the blocking pool.
void prepare_dtls_certificate();

/// Ends the idle threads GStreamer keeps once every session is closed, on `blocking` (it may wait
/// for GStreamer's start); at the process's end. Without the WebRTC module there is nothing to do.
asio::awaitable<void> end_library_threads(utils::BlockingPool& blocking);

/// "H264", "H265", "VP8", "VP9": the codec's name in SDP.
std::string_view encoding_name(SessionCodec codec);

/// The host addresses a session's ICE agent gathers on: IPv4 except link-local; IPv6 except
/// the unspecified, loopback, unique-local and link-local ones.
bool usable_local_address(const std::string& address);

}  // namespace tessery::webrtc
