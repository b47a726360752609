#include "webrtc/universal_session.hpp"

#include "hwcodec/ffmpeg_ram_encoder.hpp"
#include "utils/log.hpp"
#include "utils/module.hpp"
#include "video/codec/h264_bitstream.hpp"
#include "webrtc/session_module.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>
#include <variant>

// Linked in by a program that carries the GStreamer side itself (the tests); otherwise null and
// the module is loaded from the program's copy (cmake/TesseryModule.cmake).
extern "C" const tessery::webrtc::SessionModule* tessery_webrtc_module() __attribute__((weak));
extern "C" const tessery::utils::EmbeddedModule tessery_webrtc_module_embedded
    __attribute__((weak));

namespace tessery::webrtc {
namespace {

utils::Logger& log() {
  static auto l = utils::get_logger("tessery::webrtc::session");
  return *l;
}

using video::codec::EncoderFormat;

// Set once the module is loaded; read at the end without loading it.
std::atomic<const SessionModule*> loaded_module{nullptr};

// Loaded once, by the first session or the certificate's preparation; a failure is final too.
const std::expected<const SessionModule*, std::string>& session_module() {
  static const auto module = []() -> std::expected<const SessionModule*, std::string> {
    if (tessery_webrtc_module != nullptr) return loaded_module = tessery_webrtc_module();
    // Sessions encode anyway; FFmpeg's libraries are loaded first, not while GStreamer starts.
    (void)hwcodec::load_ffmpeg_module();
    auto entry = utils::module_entry(kSessionModuleFile, &tessery_webrtc_module_embedded,
                                     kSessionModuleEntry);
    if (!entry) {
      log().error("{}", entry.error());
      return std::unexpected(std::move(entry.error()));
    }
    using Entry = const SessionModule* (*)();
    return loaded_module = reinterpret_cast<Entry>(*entry)();
  }();
  return module;
}

}  // namespace

std::string_view encoding_name(SessionCodec codec) {
  switch (codec) {
    case EncoderFormat::H264:
      return "H264";
    case EncoderFormat::H265:
      return "H265";
    case EncoderFormat::VP8:
      return "VP8";
    case EncoderFormat::VP9:
      return "VP9";
  }
  return "H264";
}

bool usable_local_address(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const auto a = ntohl(v4.s_addr);
    return (a >> 16) != 0xa9fe;  // 169.254.0.0/16
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  static const in6_addr any = IN6ADDR_ANY_INIT;
  if (std::memcmp(&v6, &any, sizeof v6) == 0 || IN6_IS_ADDR_LOOPBACK(&v6)) return false;
  if ((v6.s6_addr[0] & 0xfe) == 0xfc) return false;                           // fc00::/7
  if (v6.s6_addr[0] == 0xfe && (v6.s6_addr[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return true;
}

void prepare_dtls_certificate() {
  if (const auto& module = session_module()) (*module)->prepare_dtls_certificate();
}

asio::awaitable<void> end_library_threads(utils::BlockingPool& blocking) {
  const auto* module = loaded_module.load();
  if (!module) co_return;
  auto ended = blocking.run([module] { module->end_idle_threads(); });
  co_await std::move(ended);
}

Result<std::shared_ptr<UniversalSession>> UniversalSession::create(SessionOptions options) {
  const auto& module = session_module();
  if (!module) return fail(AppError::webrtc(module.error()));
  return (*module)->create_session(std::move(options));
}

UniversalSession::UniversalSession(SessionOptions options) : options_(std::move(options)) {}

UniversalSession::~UniversalSession() = default;

void UniversalSession::set_state(SessionConnectionState state) {
  auto old = state_.load();
  if (old == SessionConnectionState::Closed) return;
  // New and Connecting never overwrite Connected.
  if (old == SessionConnectionState::Connected &&
      (state == SessionConnectionState::New || state == SessionConnectionState::Connecting))
    return;
  if (old == state) return;
  state_.store(state);
  state_watch_.send_replace(state);
  if (state == SessionConnectionState::Connected) {
    ever_connected_.store(true);
    down_since_ns_.store(0);
    restart_silence();
  } else if (old == SessionConnectionState::Connected) {
    down_since_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  log().info("{} session {} state: {}", encoding_name(options_.codec), options_.id,
             state_name(state));
}

std::optional<std::chrono::steady_clock::time_point> UniversalSession::down_since() const {
  auto ns = down_since_ns_.load();
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns));
}

void UniversalSession::note_peer_report() {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::int64_t previous = last_report_ns_.exchange(now);
  // A longer gap is a stall, not the viewer's rhythm: it widens nothing.
  const std::int64_t gap = now - previous;
  const std::int64_t most = std::chrono::steady_clock::duration{kMaxReportGap}.count();
  if (previous != 0 && gap <= most) {
    std::int64_t seen = report_gap_ns_.load();
    while (gap > seen && !report_gap_ns_.compare_exchange_weak(seen, gap)) {
    }
  }
  heard_ns_.store(now);
}

void UniversalSession::restart_silence() {
  last_report_ns_.store(0);
  heard_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::chrono::steady_clock::duration UniversalSession::report_gap() const {
  return std::chrono::steady_clock::duration{report_gap_ns_.load()};
}

std::optional<std::chrono::steady_clock::time_point> UniversalSession::heard_at() const {
  auto ns = heard_ns_.load();
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ns));
}

bool UniversalSession::takes_candidate(std::string_view candidate) const {
  return options_.mdns != MdnsMode::disabled || !is_mdns_candidate(candidate);
}

std::string UniversalSession::offer_for_agent(std::string sdp) const {
  if (options_.mdns != MdnsMode::disabled) return sdp;
  return without_mdns_candidates(sdp);
}

SessionVideoStats UniversalSession::video_stats() const {
  return {frames_sent_.load(), dropped_unconnected_.load(), packets_.load()};
}

void UniversalSession::request_keyframe_from_peer() {
  std::function<void()> keyframe;
  {
    std::lock_guard lock(mutex_);
    keyframe = keyframe_;
  }
  if (keyframe) keyframe();
}

void UniversalSession::start_video(video::pipeline::FrameReceiver frames,
                                   std::function<void()> request_keyframe) {
  auto generation = ++video_generation_;
  {
    std::lock_guard lock(mutex_);
    keyframe_ = request_keyframe;
  }
  // Wakes the task this one replaces, which then sees it is no longer current.
  state_watch_.send_replace(state_.load());
  // A strand: the task's `||` runs its two sides as tasks of their own, and on a pool's threads
  // one side's end would cancel the other while that one completes on another thread.
  asio::co_spawn(asio::make_strand(options_.executor),
                 run_video_track(shared_from_this(), std::move(frames), std::move(request_keyframe),
                                 generation),
                 [](std::exception_ptr) {});
}

namespace {

using StateEvent = std::variant<bool, std::optional<video::pipeline::EncodedFramePtr>>;

// The state watch first, then the frame channel: a close is seen even while frames keep coming.
asio::awaitable<StateEvent> next_event(utils::WatchReceiver<SessionConnectionState>& state,
                                       video::pipeline::FrameReceiver& frames) {
  using namespace asio::experimental::awaitable_operators;
  return state.changed() || frames.recv();
}

bool is_down(SessionConnectionState s) { return s >= SessionConnectionState::Disconnected; }

}  // namespace

asio::awaitable<void> UniversalSession::run_video_track(std::shared_ptr<UniversalSession> self,
                                                        video::pipeline::FrameReceiver frames,
                                                        std::function<void()> request_keyframe,
                                                        std::uint64_t generation) {
  const auto& id = self->options_.id;
  const auto codec = self->options_.codec;
  auto state = self->state_watch_.subscribe();
  auto current = [&] { return self->video_generation_.load() == generation; };
  log().info("Video receiver waiting for connection for session {}", id);
  while (true) {
    const auto now_state = state.borrow_and_update();
    if (now_state == SessionConnectionState::Failed ||
        now_state == SessionConnectionState::Closed) {
      log().info("Session {} closed before connecting", id);
      co_return;
    }
    if (!current()) co_return;  // replaced by a newer task
    if (now_state == SessionConnectionState::Connected) break;
    auto event = co_await next_event(state, frames);
    if (auto* changed = std::get_if<bool>(&event)) {
      if (!*changed) co_return;
      continue;
    }
    auto& item = std::get<std::optional<video::pipeline::EncodedFramePtr>>(event);
    if (!item) {
      log().info("Video frame channel closed for session {}", id);
      co_return;
    }
    // Never held back by a peer that is not there yet: the frame is dropped, not queued.
    self->dropped_unconnected_.fetch_add(1, std::memory_order_relaxed);
  }

  log().info("Video receiver started for session {} (ICE connected)", id);
  request_keyframe();
  KeyframeGate gate(codec, std::chrono::steady_clock::now());
  std::uint64_t sent = 0;
  while (true) {
    auto event = co_await next_event(state, frames);
    if (auto* changed = std::get_if<bool>(&event); changed && !*changed) break;
    // Read on every pass: a change that came together with a frame lost the race above.
    if (is_down(state.borrow())) {
      log().info("Session {} closed, stopping receiver", id);
      break;
    }
    if (!current()) break;
    auto* item = std::get_if<std::optional<video::pipeline::EncodedFramePtr>>(&event);
    if (!item) continue;  // a change that keeps the connection up
    if (!*item) {
      log().info("Video frame channel closed for session {}", id);
      break;
    }
    const auto& frame = ***item;
    if (frame.codec != codec) continue;
    std::span<const std::uint8_t> data = frame.data.span();
    if (codec == EncoderFormat::H265 && (frame.keyframe || sent % 30 == 0))
      log().debug("[Session-H265] Received frame #{}: size={}, keyframe={}, seq={}", sent,
                  data.size(), frame.keyframe, frame.sequence);
    const auto decision =
        gate.admit(frame.sequence, frame.keyframe, data, std::chrono::steady_clock::now());
    if (decision.request_keyframe) request_keyframe();
    if (!decision.send) continue;
    video::codec::Bytes repaired;
    if (codec == EncoderFormat::H264) data = self->h264_sets_.repair(data, repaired);
    if (!data.empty()) {
      auto written = self->write_video(frame, data);
      if (!written) {
        log().warn(
            "Session {} failed to write video frame: sequence={}, keyframe={}, bytes={}, "
            "error={}",
            id, frame.sequence, frame.keyframe, data.size(), written.error().message());
        continue;
      }
    }
    ++sent;
    self->frames_sent_.fetch_add(1, std::memory_order_relaxed);
    gate.sent(frame.sequence);
  }
  log().info("Video receiver stopped for session {} (sent {} frames)", id, sent);
}

void UniversalSession::start_audio(audio::AudioSubscription packets) {
  if (!has_audio_track()) {
    log().debug("Audio track not enabled for session {}", options_.id);
    return;
  }
  log().info("Starting audio receiver for session {}", options_.id);
  // A newer generation ends the receiver that ran before: at most one per session.
  auto generation = ++audio_generation_;
  asio::co_spawn(asio::make_strand(options_.executor),
                 run_audio_track(shared_from_this(), std::move(packets), generation),
                 [](std::exception_ptr) {});
}

asio::awaitable<void> UniversalSession::run_audio_track(std::shared_ptr<UniversalSession> self,
                                                        audio::AudioSubscription packets,
                                                        std::uint64_t generation) {
  const auto& id = self->options_.id;
  const std::uint32_t step = packets.format().frame_samples();
  bool streaming = false;
  std::uint64_t sent = 0;
  std::optional<std::uint64_t> last_sequence;
  while (true) {
    // Read at the packets' pace even before the peer connects: what waits in the queue would
    // only play late.
    auto item = co_await packets.recv();
    if (!item) {
      log().info("Opus mpsc closed for session {}", id);
      break;
    }
    if (self->audio_generation_.load() != generation) break;
    const auto state = self->state_.load();
    if (!streaming) {
      if (state == SessionConnectionState::Failed || state == SessionConnectionState::Closed) {
        log().info("Session {} closed before audio could start", id);
        co_return;
      }
      if (state != SessionConnectionState::Connected) continue;
      streaming = true;
      sent = 0;
      log().info("Audio receiver started for session {} (ICE connected)", id);
    } else if (state >= SessionConnectionState::Disconnected) {
      log().info("Session {} closed, stopping audio receiver", id);
      break;
    }
    const auto& packet = **item;
    // Packets this subscriber lost keep their place in time.
    const auto gap =
        last_sequence && packet.sequence > *last_sequence ? packet.sequence - *last_sequence : 1;
    last_sequence = packet.sequence;
    if (packet.data.empty()) {
      ++sent;
      continue;
    }
    auto written = self->write_opus(packet.data, static_cast<std::uint32_t>(gap * step));
    if (written) {
      ++sent;
      self->audio_sent_.fetch_add(1, std::memory_order_relaxed);
    } else if (sent % 100 == 0) {
      log().debug("Failed to write audio packet: {}", written.error().message());
    }
  }
  log().info("Audio receiver stopped for session {} (sent {} packets)", id, sent);
}

asio::awaitable<void> UniversalSession::run_data_channel(
    std::shared_ptr<UniversalSession> self, utils::ChannelReceiver<std::vector<std::uint8_t>> rx) {
  std::weak_ptr<UniversalSession> weak = self;
  auto handler = self->options_.on_data;
  self.reset();  // the channel's end, at close, ends this task
  while (auto bytes = co_await rx.recv()) {
    if (handler) co_await handler(std::move(*bytes));
  }
}

asio::awaitable<Result<>> UniversalSession::close() {
  state_.store(SessionConnectionState::Closed);
  state_watch_.send_replace(SessionConnectionState::Closed);
  ++video_generation_;
  ++audio_generation_;
  auto self = shared_from_this();
  // Tearing webrtcbin down joins its threads.
  auto job = options_.blocking->run([self] { self->release(); });
  co_await std::move(job);
  co_return Result<>{};
}

}  // namespace tessery::webrtc
