#include "rustdesk/connection_manager.hpp"

#include "audio/audio_source.hpp"
#include "auth/login_guard.hpp"
#include "hid/controller.hpp"
#include "rustdesk/frame_codec.hpp"
#include "rustdesk/login_places.hpp"
#include "rustdesk/messages.hpp"
#include "rustdesk/peer_video.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/connection_bound.hpp"
#include "utils/log.hpp"
#include "utils/net.hpp"
#include "utils/semaphore.hpp"
#include "video/codec/registry.hpp"
#include "video/stream_manager/stream_manager.hpp"
#include "webrtc/webrtc_streamer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <fstream>

namespace tessery::rustdesk {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::rustdesk::connection");
  return *logger;
}

}  // namespace

/// The registry's view of one connection. Only the connection's task closes its socket, once,
/// when it ends; others end it by shutting the socket down on its strand, which fails its reads
/// and writes but leaves the descriptor to its owner (a closed one could be reused by another
/// connection while a reader still holds it).
struct ConnectionManager::Entry {
  std::uint32_t id = 0;
  asio::ip::address address;
  const std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::mutex mutex;
  ConnectionState state = ConnectionState::pending;
  bool heard = false;        // the peer has sent a frame
  bool tried_login = false;  // and asked to log in
  unsigned failed_logins = 0;
  std::optional<asio::any_io_executor> strand;
  std::weak_ptr<asio::ip::tcp::socket> socket;

  ConnectionState get() {
    std::lock_guard lock{mutex};
    return state;
  }
  void mark(bool Entry::*flag) {
    std::lock_guard lock{mutex};
    this->*flag = true;
  }
  bool marked(bool Entry::*flag) {
    std::lock_guard lock{mutex};
    return this->*flag;
  }
  void add_failure() {
    std::lock_guard lock{mutex};
    ++failed_logins;
  }
  unsigned failures() {
    std::lock_guard lock{mutex};
    return failed_logins;
  }
  /// None once logged in or closed.
  std::optional<WaitingConnection> waiting(std::chrono::steady_clock::time_point now,
                                           std::chrono::steady_clock::duration grace) {
    std::lock_guard lock{mutex};
    if (state == ConnectionState::active || state == ConnectionState::closed) return std::nullopt;
    return WaitingConnection{address, failed_logins, heard, now - opened < grace};
  }
  /// False once closed: no state follows Closed.
  bool set(ConnectionState next) {
    std::lock_guard lock{mutex};
    if (state == ConnectionState::closed) return false;
    state = next;
    return true;
  }
  void close() {
    std::optional<asio::any_io_executor> executor;
    {
      std::lock_guard lock{mutex};
      state = ConnectionState::closed;
      executor = strand;
    }
    if (!executor) return;  // the task ends at once when it starts and sees Closed
    asio::post(*executor, [weak = socket] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      }
    });
  }
};

namespace {

// What the peer must have done by the deadline.
enum class Deadline {
  attempt,  // asked to log in
  login,    // logged in
};

// A plain function, so that the capturing handler is not built inside a coroutine frame.
void arm_login_deadline(asio::steady_timer& timer, std::shared_ptr<ConnectionManager> manager,
                        std::shared_ptr<ConnectionManager::Entry> entry,
                        std::chrono::steady_clock::duration timeout, Deadline kind) {
  timer.expires_after(timeout);
  timer.async_wait([manager = std::move(manager), entry = std::move(entry),
                    kind](const boost::system::error_code& ec) {
    if (ec) return;
    auto state = entry->get();
    if (state == ConnectionState::active || state == ConnectionState::closed) return;
    if (kind == Deadline::attempt && entry->marked(&ConnectionManager::Entry::tried_login)) return;
    log().log(manager->level_of("deadline", utils::LogLevel::warn),
              "Connection {} closed: no login within the time limit", entry->id);
    entry->close();
  });
}

}  // namespace

ConnectionManager::ConnectionManager(config::RustDeskConfig config, ConnectionLimits limits,
                                     std::shared_ptr<auth::LoginGuard> login_guard)
    : limits_(limits),
      login_guard_(login_guard ? std::move(login_guard) : std::make_shared<auth::LoginGuard>()),
      unfinished_before_login_(limits.max_unfinished_before_login),
      config_(std::move(config)) {}

ConnectionManager::~ConnectionManager() = default;

void ConnectionManager::set_keys(const BoxKeyPair& box, const SigningKeyPair& signing) {
  std::lock_guard lock{mutex_};
  box_ = box;
  signing_ = signing;
}

void ConnectionManager::set_services(PeerServices services) {
  std::lock_guard lock{mutex_};
  services_ = std::move(services);
}

void ConnectionManager::set_config(config::RustDeskConfig config) {
  std::lock_guard lock{mutex_};
  config_ = std::move(config);
}

SigningKeyPair ConnectionManager::get_signing_keypair() {
  std::lock_guard lock{mutex_};
  if (!signing_) {
    log().warn(
        "ConnectionManager: signing_keypair not set, generating new one! This may cause signature "
        "verification failure.");
    signing_ = SigningKeyPair::generate();
  }
  return *signing_;
}

Result<std::uint32_t> ConnectionManager::handle_peer_connection(asio::ip::tcp::socket stream,
                                                                Endpoint peer) {
  auto signing = get_signing_keypair();
  auto entry = std::make_shared<Entry>();
  entry->address = peer.address();
  {
    std::lock_guard lock{mutex_};
    // Connections not logged in count; those with the weakest claim to their place make room.
    // Whether an address logged in lately, asked once per address.
    std::map<asio::ip::address, bool> known;
    auto is_known = [&](const asio::ip::address& address) {
      auto source = utils::source_address(address);
      auto [at, fresh] = known.try_emplace(source, false);
      if (fresh) at->second = login_guard_->known(source.to_string(), auth::Credential::rustdesk);
      return at->second;
    };
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Entry>> pending;
    std::vector<WaitingConnection> waiting;
    for (auto& [id, e] : connections_) {
      auto seen = e->waiting(now, limits_.login_grace);
      if (!seen) continue;
      seen->known = is_known(seen->address);
      pending.push_back(e);
      waiting.push_back(*seen);
    }
    auto admission = admit_waiting(waiting, entry->address,
                                   {limits_.max_pending, limits_.max_pending_per_address},
                                   is_known(entry->address));
    if (!admission.admitted)
      return fail(AppError::service_unavailable(
          fmt::format("Too many connections waiting for login ({}, {} from {}), refusing one",
                      admission.open, admission.from_address, peer.address().to_string())));
    if (admission.close) {
      auto& evicted = pending[*admission.close];
      log().log(level_of("evicted"), "Connection {} closed to make room: {}", evicted->id,
                claim_text(admission.claim));
      evicted->close();
    }
    entry->id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    connections_.emplace(entry->id, entry);
  }
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(stream));
  // The session and its media tasks share one strand: none of them needs a lock of its own.
  asio::any_io_executor executor = asio::make_strand(socket->get_executor());
  tasks_.spawn(executor, run_peer_connection(shared_from_this(), entry, std::move(socket), peer),
               "rustdesk-connection");
  return entry->id;
}

void ConnectionManager::remove(std::uint32_t id) {
  std::lock_guard lock{mutex_};
  connections_.erase(id);
}

void ConnectionManager::mark_connections_closed() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock{mutex_};
    for (auto& [id, e] : connections_) entries.push_back(e);
  }
  for (auto& e : entries) e->close();
}

asio::awaitable<bool> ConnectionManager::wait_closed(std::chrono::steady_clock::duration timeout) {
  return tasks_.wait(timeout);
}

utils::LogLevel ConnectionManager::level_of(std::string_view kind, utils::LogLevel level) {
  return log_throttle_.should_log(kind) ? level : utils::LogLevel::debug;
}

std::size_t ConnectionManager::connection_count() const {
  std::lock_guard lock{mutex_};
  return connections_.size();
}

std::optional<ConnectionState> ConnectionManager::connection_state(std::uint32_t id) const {
  std::lock_guard lock{mutex_};
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  return it->second->get();
}

/// One running session: the stream, the message side and the tasks that feed the peer.
struct ConnectionManager::Connection {
  Connection(std::shared_ptr<ConnectionManager> m, std::shared_ptr<Entry> e,
             std::shared_ptr<asio::ip::tcp::socket> s, Endpoint p, std::string device_id,
             std::string password, PeerServices svc)
      : manager(std::move(m)),
        entry(std::move(e)),
        socket(std::move(s)),
        peer(p),
        session(std::move(device_id), std::move(password), manager->get_signing_keypair()),
        services(std::move(svc)) {
    write_buffer.reserve(128 * 1024);
  }

  std::shared_ptr<ConnectionManager> manager;
  std::shared_ptr<Entry> entry;
  std::shared_ptr<asio::ip::tcp::socket> socket;
  Endpoint peer;
  PeerSession session;
  PeerServices services;
  utils::AsyncMutex write_mutex;
  Bytes write_buffer;
  utils::TaskGroup video_task;
  utils::TaskGroup side_tasks;  // audio and the latency probe
  bool video_started = false;
  bool audio_started = false;

  bool active() { return entry->get() == ConnectionState::active; }
  /// Ends the connection from one of its tasks (on its strand): the loop's read fails, and the
  /// loop closes the socket.
  void end() {
    entry->set(ConnectionState::closed);
    boost::system::error_code ignored;
    socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
};

namespace {

using Connection = ConnectionManager::Connection;

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// False when the peer went (or the task was cancelled) first.
asio::awaitable<bool> sleep_unless_closed(std::shared_ptr<asio::ip::tcp::socket> socket,
                                          std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  auto sleeping = sleep_for(d);
  auto closing = utils::peer_closed(*socket);
  auto first = co_await (std::move(sleeping) || std::move(closing));
  auto* slept = std::get_if<bool>(&first);
  bool in_full = slept && *slept;
  co_return in_full;
}

auth::LoginGuard::ClientGone peer_gone(std::shared_ptr<asio::ip::tcp::socket> socket) {
  return [socket = std::move(socket)] { return utils::peer_closed(*socket); };
}

// Seals under the writer lock, so the nonce counters reach the wire in the order they were used.
asio::awaitable<std::error_code> send_sealed(std::shared_ptr<Connection> c, Bytes plain) {
  auto guard = co_await c->write_mutex.lock();
  if (!guard) co_return make_error_code(std::errc::operation_canceled);
  auto sealed = c->session.seal(plain);
  co_return co_await write_framed_message(*c->socket, sealed, c->write_buffer);
}

// Answers of the session, sealed here under the writer lock in the order they are written.
asio::awaitable<std::error_code> write_answers(std::shared_ptr<Connection> c,
                                               std::vector<Answer> answers) {
  auto guard = co_await c->write_mutex.lock();
  if (!guard) co_return make_error_code(std::errc::operation_canceled);
  for (auto& a : answers) {
    auto body = a.seal ? c->session.seal(a.body) : std::move(a.body);
    if (auto ec = co_await write_framed_message(*c->socket, body, c->write_buffer)) co_return ec;
  }
  co_return std::error_code{};
}

video::codec::VideoCodecType pipeline_codec(PeerCodec codec) {
  using video::codec::VideoCodecType;
  switch (codec) {
    case PeerCodec::h265:
      return VideoCodecType::h265;
    case PeerCodec::vp8:
      return VideoCodecType::vp8;
    case PeerCodec::vp9:
      return VideoCodecType::vp9;
    default:
      return VideoCodecType::h264;
  }
}

PeerCodec peer_codec(video::codec::VideoCodecType codec) {
  using video::codec::VideoCodecType;
  switch (codec) {
    case VideoCodecType::h265:
      return PeerCodec::h265;
    case VideoCodecType::vp8:
      return PeerCodec::vp8;
    case VideoCodecType::vp9:
      return PeerCodec::vp9;
    default:
      return PeerCodec::h264;
  }
}

std::string read_hostname() {
  std::ifstream in("/etc/hostname");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto first = text.find_first_not_of(" \t\r\n");
  if (!in && text.empty()) return "Ondrel";
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

video::StreamCodecConstraints codec_constraints(const PeerServices& services) {
  if (services.video) return video::current_codec_constraints(*services.video);
  using video::codec::VideoCodecType;
  video::StreamCodecConstraints c;
  c.allowed_codecs = {VideoCodecType::h264, VideoCodecType::h265, VideoCodecType::vp8,
                      VideoCodecType::vp9};
  c.reason = "No codec lock active";
  return c;
}

std::array<bool, 4> registry_formats() {
  const auto& r = video::codec::EncoderRegistry::global();
  using video::codec::EncoderFormat;
  return {r.is_format_available(EncoderFormat::H264), r.is_format_available(EncoderFormat::H265),
          r.is_format_available(EncoderFormat::VP8), r.is_format_available(EncoderFormat::VP9)};
}

// The encoder registry's first look-up probes the encoders: off the runtime.
asio::awaitable<std::array<bool, 4>> encoders_available(utils::BlockingPool* blocking) {
  if (!blocking) {
    log().warn("No blocking pool: encoders are not looked up");
    co_return std::array<bool, 4>{};
  }
  auto job = blocking->run(&registry_formats);
  auto found = co_await std::move(job);
  co_return found;
}

asio::awaitable<Result<>> request_keyframe(std::shared_ptr<video::VideoStreamManager> video) {
  if (!video->webrtc()) co_return fail(AppError::internal("No WebRTC streamer"));
  auto pipeline = co_await video->webrtc()->ensure_video_pipeline();
  if (!pipeline) co_return fail(std::move(pipeline.error()));
  (*pipeline)->request_keyframe();
  co_return Result<>{};
}

// The pipeline stamps captures with the same clock.
std::int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// From the capture of a picture to its message written to the peer's stream; for the benches.
void log_latency(std::uint32_t id, std::vector<std::int64_t>& samples) {
  std::ranges::sort(samples);
  log().debug(
      "Video latency for connection {}: capture to written median {} us, p95 {} us over {} frames",
      id, samples[samples.size() / 2], samples[samples.size() * 95 / 100], samples.size());
  samples.clear();
}

asio::awaitable<void> run_connection_video(std::shared_ptr<Connection> c, PeerCodec codec) {
  const auto id = c->entry->id;
  if (codec == PeerCodec::av1) codec = PeerCodec::h264;
  auto manager = c->services.video;
  log().info("Starting video streaming for connection {} with codec {}", id,
             peer_codec_name(codec));
  if (manager->webrtc()) {
    log().info("Setting video codec to {} for connection {}", peer_codec_name(codec), id);
    auto set = co_await manager->webrtc()->set_video_codec(pipeline_codec(codec));
    if (!set) log().error("Failed to set video codec: {}", set.error().text());
  }
  log().info("Started shared video streaming for connection {} (codec: {})", id,
             peer_codec_name(codec));
  std::uint64_t forwarded = 0;
  PeerVideoFrames prep(codec);
  auto last_stats = std::chrono::steady_clock::now();
  std::vector<std::int64_t> latencies;
  bool ended = false;
  while (!ended && c->active()) {
    auto frames = co_await video::subscribe_encoded_frames(manager);
    if (!frames) {
      log().debug("No encoded frame source available for connection {}, retrying...", id);
      if (!co_await sleep_for(std::chrono::milliseconds(100))) co_return;
      continue;
    }
    if (manager->webrtc()) {
      // The pipeline the subscription came from, running already.
      auto pipeline = co_await manager->webrtc()->ensure_video_pipeline();
      if (pipeline) {
        auto settings = (*pipeline)->get_config();
        log().info("RustDesk connection {} subscribed to video pipeline: {} {}x{} @ {}", id,
                   video::codec::display_name(settings.codec), settings.width, settings.height,
                   settings.fps);
      }
    }
    if (auto r = co_await request_keyframe(manager); !r)
      log().debug("Failed to request keyframe for connection {}: {}", id, r.error().text());
    while (true) {
      if (!c->active()) {
        log().debug("Connection {} no longer active, stopping video", id);
        ended = true;
        break;
      }
      auto next = co_await frames->recv();
      if (co_await utils::cancelled()) co_return;
      if (!next) {
        log().info("Video pipeline closed for connection {}, re-subscribing...", id);
        if (!co_await sleep_for(std::chrono::milliseconds(100))) co_return;
        break;
      }
      const auto& frame = **next;
      auto step = prep.next(frame);
      if (step.request_keyframe)
        if (auto r = co_await request_keyframe(manager); !r)
          log().debug("Failed to request keyframe for connection {}: {}", id, r.error().text());
      if (!step.message) continue;
      if (auto ec = co_await send_sealed(c, std::move(*step.message))) {
        log().error("Error sending video frame: {}", ec.message());
        c->end();
        ended = true;
        break;
      }
      ++forwarded;
      prep.sent(frame);
      if (frame.capture_us > 0) {
        latencies.push_back(monotonic_us() - frame.capture_us);
        if (latencies.size() == 100) log_latency(id, latencies);
      }
      auto now = std::chrono::steady_clock::now();
      if (now - last_stats >= std::chrono::seconds(30)) {
        log().info("Video streaming stats for connection {}: {} frames forwarded", id, forwarded);
        last_stats = now;
      }
    }
  }
  log().info("Video streaming ended for connection {}: {} total frames forwarded", id, forwarded);
  log().info("Video streaming stopped for connection {}", id);
}

Bytes audio_format_message(const audio::AudioFormat& format) {
  PeerMessage message;
  auto* f = message.mutable_misc()->mutable_audio_format();
  f->set_sample_rate(format.sample_rate);
  f->set_channels(format.channels);
  return encode_message(message).value_or(Bytes{});
}

asio::awaitable<void> run_connection_audio(std::shared_ptr<Connection> c) {
  const auto id = c->entry->id;
  log().info("Starting audio streaming for connection {}", id);
  log().info("Started audio streaming for connection {}", id);
  std::uint64_t forwarded = 0;
  auto last_stats = std::chrono::steady_clock::now();
  bool ended = false;
  while (!ended) {
    if (!c->active()) {
      log().debug("Connection {} no longer active, stopping audio", id);
      break;
    }
    auto subscription = co_await c->services.audio->subscribe();
    if (!subscription) {
      log().debug("No audio source available for connection {}, retrying...", id);
      if (!co_await sleep_for(std::chrono::milliseconds(500))) co_return;
      continue;
    }
    log().info("RustDesk connection {} subscribed to audio pipeline", id);
    // Each subscription announces its format before its first packet.
    if (auto ec = co_await send_sealed(c, audio_format_message(subscription->format()))) {
      log().error("Error sending audio frame: {}", ec.message());
      c->end();
      break;
    }
    log().debug("Sent audio format message for connection {}", id);
    while (true) {
      if (!c->active()) {
        log().debug("Connection {} no longer active, stopping audio", id);
        ended = true;
        break;
      }
      auto packet = co_await subscription->recv();
      if (co_await utils::cancelled()) co_return;
      if (!packet) {
        log().info("Audio pipeline closed for connection {}, re-subscribing...", id);
        if (!co_await sleep_for(std::chrono::milliseconds(100))) co_return;
        break;
      }
      PeerMessage message;
      const auto& data = (*packet)->data;
      if (!data.empty())
        message.mutable_audio_frame()->set_data(
            std::string(reinterpret_cast<const char*>(data.data()), data.size()));
      else
        message.mutable_audio_frame();
      if (auto ec = co_await send_sealed(c, encode_message(message).value_or(Bytes{}))) {
        log().error("Error sending audio frame: {}", ec.message());
        c->end();
        ended = true;
        break;
      }
      ++forwarded;
      auto now = std::chrono::steady_clock::now();
      if (now - last_stats >= std::chrono::seconds(30)) {
        log().info("Audio streaming stats for connection {}: {} frames forwarded", id, forwarded);
        last_stats = now;
      }
    }
  }
  log().info("Audio streaming ended for connection {}: {} total frames forwarded", id, forwarded);
  log().info("Audio streaming stopped for connection {}", id);
}

// The connection stays open: the peer may try again. A failed write shows on the next read.
asio::awaitable<void> send_login_error(std::shared_ptr<Connection> c, std::string_view text) {
  auto guard = co_await c->write_mutex.lock();
  if (!guard) co_return;
  auto frame = c->session.login_error_frame(text);
  if (frame) co_await write_framed_message(*c->socket, *frame, c->write_buffer);
}

asio::awaitable<void> run_latency_probe(std::shared_ptr<Connection> c,
                                        std::chrono::milliseconds period) {
  while (true) {
    if (c->active()) {
      auto guard = co_await c->write_mutex.lock();
      if (!guard) co_return;
      auto frame = c->session.probe_frame();
      if (!frame) {
        log().warn("Failed to send TestDelay: {}", frame.error().text());
      } else if (*frame) {
        if (auto ec = co_await write_framed_message(*c->socket, **frame, c->write_buffer))
          log().warn("Failed to send TestDelay: {}", ec.message());
      }
    }
    if (!co_await sleep_for(period)) co_return;
  }
}

asio::awaitable<void> send_hid(std::shared_ptr<Connection> c, SessionAction action) {
  auto hid = c->services.hid;
  if (auto* keys = std::get_if<KeyInput>(&action)) {
    if (!hid) {
      log().debug("HID controller not available, skipping key event");
      co_return;
    }
    for (std::size_t i = 0; i < keys->events.size(); ++i) {
      auto r = co_await hid->send_keyboard(keys->events[i]);
      if (r) continue;
      if (keys->caps_lock_tap && i < 2)
        log().warn("Failed to send CapsLock {}: {}", i == 0 ? "down" : "up", r.error().text());
      else
        log().warn("Failed to send keyboard event: {}", r.error().text());
    }
  } else if (auto* mouse = std::get_if<MouseInput>(&action)) {
    if (!hid) {
      log().debug("HID controller not available, skipping mouse event");
      co_return;
    }
    for (auto& e : mouse->events)
      if (auto r = co_await hid->send_mouse(e); !r)
        log().warn("Failed to send mouse event: {}", r.error().text());
  }
}

}  // namespace

asio::awaitable<void> ConnectionManager::start_video(std::shared_ptr<Connection> c) {
  if (!c->services.video) {
    log().warn("No video manager available, skipping video streaming");
    co_return;
  }
  c->video_task.spawn(co_await asio::this_coro::executor,
                      run_connection_video(c, c->session.codec()), "rustdesk-video");
}

asio::awaitable<bool> ConnectionManager::handle_login(std::shared_ptr<Connection> c,
                                                      std::string password) {
  const auto& sender = c->session.peer_id();
  if (password.empty()) {
    log().info("Empty password from {}, requesting password input", sender);
    co_await send_login_error(c, "Empty Password");
    co_return true;
  }
  // Guessing is slowed per connection, then per address (over all connections); a peer that goes
  // while it waits ends the connection at once (the loop closes the socket). The connection's own
  // wait comes first, so that it holds neither the address's turn nor a place among the checks.
  const auto& limits = c->manager->limits_;
  const auto failures = c->entry->failures();
  if (failures >= limits.free_login_failures) {
    auth::LoginGuardPolicy policy;
    policy.free_failures = limits.free_login_failures;
    policy.first_delay = limits.first_login_delay;
    policy.max_delay = limits.max_login_delay;
    auto delay = auth::LoginGuard::delay_after(policy, failures);
    auto slept = co_await sleep_unless_closed(c->socket, delay);
    if (!slept) co_return false;
  }
  auto admitting = c->manager->login_guard_->begin(
      c->peer.address().to_string(), auth::Credential::rustdesk, peer_gone(c->socket));
  auto attempt = co_await std::move(admitting);
  if (!attempt && attempt.error() == auth::LoginGuard::Refusal::busy) {
    // Unchecked, yet refused all the same: the place it holds is no stronger for it.
    c->entry->add_failure();
    log().log(c->manager->level_of("busy", utils::LogLevel::warn),
              "Too many logins waiting from {}, refusing one from {}",
              c->peer.address().to_string(), sender);
    // What a peer says for a login it slowed down: no password was checked, so none was wrong.
    co_await send_login_error(c, "Please try 1 minute later");
    co_return true;
  }
  if (!attempt) co_return false;
  if (c->entry->get() == ConnectionState::closed) co_return false;  // closed while it waited
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  if (!c->session.verify_password(bytes)) {
    attempt->failed();
    c->entry->add_failure();
    log().warn("Wrong password from {}", sender);
    co_await send_login_error(c, "Wrong Password");
    co_return true;
  }
  attempt->succeeded();
  if (!c->entry->set(ConnectionState::active)) co_return false;
  log().info("Login successful for {}", sender);

  LoginContext context;
  context.hostname = read_hostname();
  auto constraints = codec_constraints(c->services);
  auto available = co_await encoders_available(c->services.blocking);
  constexpr std::array kOrder{PeerCodec::h264, PeerCodec::h265, PeerCodec::vp8, PeerCodec::vp9};
  for (std::size_t i = 0; i < kOrder.size(); ++i)
    context.capable[i] =
        available[i] && video::is_codec_allowed(constraints, pipeline_codec(kOrder[i]));
  if (constraints.locked_codec)
    context.fallback = peer_codec(*constraints.locked_codec);
  else if (!constraints.allowed_codecs.empty())
    context.fallback = peer_codec(constraints.allowed_codecs.front());
  if (c->services.video) {
    auto info = co_await video::collect_video_info(c->services.video);
    if (info.resolution && info.resolution->first > 0 && info.resolution->second > 0) {
      context.width = info.resolution->first;
      context.height = info.resolution->second;
    }
  }
  {
    auto guard = co_await c->write_mutex.lock();
    if (!guard) co_return false;
    auto frame = c->session.login_success_frame(context);
    if (!frame) co_return true;
    auto ec = co_await write_framed_message(*c->socket, *frame, c->write_buffer);
    if (ec) {
      log().error("Write error: {}", ec.message());
      co_return false;
    }
  }
  if (!c->video_started) {
    c->video_started = true;
    co_await start_video(c);
  }
  if (!c->audio_started) {
    c->audio_started = true;
    if (!c->services.audio)
      log().debug("No audio controller available, skipping audio streaming");
    else
      c->side_tasks.spawn(co_await asio::this_coro::executor, run_connection_audio(c),
                          "rustdesk-audio");
  }
  co_return true;
}

asio::awaitable<void> ConnectionManager::apply_options(std::shared_ptr<Connection> c,
                                                       OptionsChange change) {
  if (change.image_quality >= 2 && change.image_quality <= 4) {
    static constexpr std::array kNames{"Speed", "Balanced", "Quality"};
    auto preset = change.image_quality == 2   ? config::BitratePreset::speed()
                  : change.image_quality == 3 ? config::BitratePreset::balanced()
                                              : config::BitratePreset::quality();
    log().info("Client requested quality preset: {} (image_quality={})",
               kNames[change.image_quality - 2], change.image_quality);
    if (c->services.video) {
      auto streamer =
          std::dynamic_pointer_cast<webrtc::WebRtcStreamer>(c->services.video->webrtc());
      if (streamer)
        if (auto r = streamer->apply_bitrate_preset(preset); !r)
          log().warn("Failed to set bitrate preset: {}", r.error().text());
    }
  }
  if (change.preferred_codec && *change.preferred_codec != c->session.codec()) {
    auto requested = *change.preferred_codec;
    auto constraints = codec_constraints(c->services);
    if (!video::is_codec_allowed(constraints, pipeline_codec(requested))) {
      log().warn("Client requested codec {} but it's blocked by constraints: {}",
                 peer_codec_name(requested), constraints.reason);
      co_return;
    }
    auto available = co_await encoders_available(c->services.blocking);
    if (!available[static_cast<std::size_t>(requested)]) {
      log().warn("Client requested codec {} but it's not available", peer_codec_name(requested));
    } else {
      co_await switch_codec(c, requested);
    }
  }
  if (change.custom_image_quality > 0)
    log().debug("Client sent custom_image_quality: {} (ignored)", change.custom_image_quality);
  if (change.fps > 0) log().debug("Client requested FPS: {}", change.fps);
}

asio::awaitable<void> ConnectionManager::switch_codec(std::shared_ptr<Connection> c,
                                                      PeerCodec requested) {
  log().info("Client requested codec switch: {} -> Some({})", peer_codec_name(c->session.codec()),
             peer_codec_name(requested));
  if (c->video_task.size() > 0) {
    log().info("Stopping video task for codec switch");
    c->video_task.cancel();
    co_await c->video_task.wait(std::chrono::seconds(5));
    co_await sleep_for(std::chrono::milliseconds(50));
  }
  c->session.set_codec(requested);
  if (c->video_started) {
    log().info("Restarting video streaming with codec {}", peer_codec_name(requested));
    co_await start_video(c);
  } else {
    log().warn("No video_tx available, cannot restart video streaming");
  }
}

asio::awaitable<void> ConnectionManager::run_peer_connection(
    std::shared_ptr<ConnectionManager> self, std::shared_ptr<Entry> entry,
    std::shared_ptr<asio::ip::tcp::socket> socket, Endpoint peer) {
  auto strand = co_await asio::this_coro::executor;
  {
    std::lock_guard lock{entry->mutex};
    entry->strand = strand;
    entry->socket = socket;
  }
  std::string device_id, password;
  PeerServices services;
  {
    std::lock_guard lock{self->mutex_};
    device_id = self->config_.device_id;
    password = self->config_.device_password;
    services = self->services_;
  }
  log().log(self->level_of("new"), "New connection from {}",
            fmt::format("{}:{}", peer.address().to_string(), peer.port()));
  if (!entry->set(ConnectionState::handshaking)) {
    self->remove(entry->id);
    co_return;
  }
  const std::string shown_id = device_id;
  auto c = std::make_shared<Connection>(self, entry, socket, peer, std::move(device_id),
                                        std::move(password), std::move(services));
  asio::steady_timer attempt_deadline(strand), login_deadline(strand);
  arm_login_deadline(attempt_deadline, self, entry, self->limits_.login_timeout, Deadline::attempt);
  arm_login_deadline(login_deadline, self, entry, self->limits_.login_deadline, Deadline::login);

  auto signed_id = c->session.signed_id_frame();
  std::error_code write_error;
  if (!signed_id) {
    log().error("Connection {} error: {}", entry->id, signed_id.error().text());
  } else {
    log().debug("Sending SignedId with device_id={}", shown_id);
    auto guard = co_await c->write_mutex.lock();
    write_error = co_await write_frame(*socket, *signed_id);
    if (write_error) log().error("Connection {} error: {}", entry->id, write_error.message());
  }
  if (signed_id && !write_error)
    c->side_tasks.spawn(strand, run_latency_probe(c, self->limits_.probe_period), "rustdesk-probe");
  bool going = signed_id && !write_error;
  while (going) {
    bool active = entry->get() == ConnectionState::active;
    auto limit = active ? kMaxFrameBody : self->limits_.max_frame_before_login;
    // Before login, what unfinished frames hold counts against one bound for all peers.
    auto* budget = active ? nullptr : &self->unfinished_before_login_;
    auto frame = co_await read_frame(*socket, limit, budget);
    if (!frame) {
      if (frame.error() == FrameErrc::early_eof) {
        if (entry->get() == ConnectionState::handshaking)
          log().log(self->level_of("closed", utils::LogLevel::warn),
                    "Connection closed by peer DURING HANDSHAKE - signature verification likely "
                    "failed on client side");
        else if (entry->get() == ConnectionState::closed)
          log().log(self->level_of("closed"), "Connection {} closed", entry->id);
        else
          log().info("Connection closed by peer");
      } else if (entry->get() == ConnectionState::closed) {
        log().log(self->level_of("closed"), "Connection {} closed", entry->id);
      } else {
        // A crowd of peers that reset their connections does not flood the log.
        log().log(self->level_of("read error", utils::LogLevel::err), "Read error: {}",
                  frame.error().message());
      }
      break;
    }
    entry->mark(&Entry::heard);
    // A closed session stays closed: nothing more is handled on it.
    c->session.set_state(entry->get());
    if (c->session.state() == ConnectionState::closed) break;
    // Input and most messages have no answer: they never wait for the media tasks' writes.
    auto answers = c->session.handle_frame(*frame);
    if (!answers) {
      log().error("Error handling message: {}", answers.error().text());
      break;
    }
    if (!answers->empty()) {
      write_error = co_await write_answers(c, std::move(*answers));
      if (write_error) {
        log().error("Write error: {}", write_error.message());
        break;
      }
    }
    for (auto& action : c->session.take_actions()) {
      if (!going) break;
      if (auto* login = std::get_if<LoginAttempt>(&action)) {
        entry->mark(&Entry::tried_login);
        going = co_await handle_login(c, std::move(login->password));
      } else if (auto* options = std::get_if<OptionsChange>(&action)) {
        co_await apply_options(c, *options);
      } else if (std::holds_alternative<RefreshVideo>(action)) {
        if (c->services.video)
          if (auto r = co_await request_keyframe(c->services.video); !r)
            log().warn("Failed to request keyframe: {}", r.error().text());
      } else if (c->active()) {
        co_await send_hid(c, std::move(action));
      }
    }
  }
  c->video_task.cancel();
  c->side_tasks.cancel();
  entry->set(ConnectionState::closed);
  attempt_deadline.cancel();
  login_deadline.cancel();
  // The media tasks may still be writing: the shut-down socket fails their writes, and it is
  // closed once they have ended, here and only here.
  boost::system::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_await c->video_task.wait(std::chrono::seconds(5));
  co_await c->side_tasks.wait(std::chrono::seconds(5));
  socket->close(ignored);
  self->remove(entry->id);
}

}  // namespace tessery::rustdesk
