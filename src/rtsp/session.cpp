#include "rtsp/session.hpp"

#include "auth/login_guard.hpp"
#include "rtsp/request_rules.hpp"
#include "rtsp/rtp_stream.hpp"
#include "rtsp/rtsp_message.hpp"
#include "utils/log.hpp"
#include "utils/net.hpp"
#include "utils/notify.hpp"
#include "utils/semaphore.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <atomic>

namespace tessery::rtsp {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::rtsp");
  return *logger;
}

constexpr std::string_view kPublic =
    "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, SET_PARAMETER, TEARDOWN";
// What a 405 names: before PLAY, SET_PARAMETER is not taken.
constexpr std::string_view kAllowedBeforePlay =
    "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN";
// And while playing: the stream is set up and running, only these still mean something.
constexpr std::string_view kAllowedWhilePlaying = "OPTIONS, GET_PARAMETER, SET_PARAMETER, TEARDOWN";
constexpr std::string_view kRealm = "Basic realm=\"Tessery RTSP\"";
constexpr std::size_t kReadSize = 8192;

std::string endpoint_text(const tcp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::string new_session_id() {
  std::uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  return fmt::format("{:016x}", n);
}

void set_socket_options(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  // Probes after 30 s of silence, so a peer that vanished is noticed within a minute or so.
  int idle = 30, interval = 10, count = 3;
  int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

/// Holds the one-client place for a session and gives it back at every end.
class ActiveClaim {
 public:
  ActiveClaim(std::shared_ptr<RtspShared> shared, tcp::endpoint peer)
      : shared_(std::move(shared)), peer_(peer) {}
  ActiveClaim(const ActiveClaim&) = delete;
  ActiveClaim& operator=(const ActiveClaim&) = delete;
  ~ActiveClaim() {
    if (!held_) return;
    std::lock_guard lock{shared_->active_mutex};
    if (shared_->active_client == peer_) shared_->active_client.reset();
  }
  /// False when another player holds the place.
  bool take() {
    std::lock_guard lock{shared_->active_mutex};
    if (shared_->active_client && *shared_->active_client != peer_) return false;
    shared_->active_client = peer_;
    held_ = true;
    return true;
  }

 private:
  std::shared_ptr<RtspShared> shared_;
  tcp::endpoint peer_;
  bool held_ = false;
};

class Connection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ClientRegistry::Entry> entry,
             std::shared_ptr<RtspShared> shared)
      : socket_(std::move(socket)),
        peer_(entry->peer()),
        entry_(std::move(entry)),
        shared_(std::move(shared)),
        config_(shared_->config_copy()),
        expected_(expected_credentials(config_)),
        session_id_(new_session_id()),
        claim_(shared_, peer_) {}

  asio::awaitable<Result<>> run();

 private:
  enum class Next { more, play, end };

  asio::awaitable<Result<>> serve();
  asio::awaitable<void> watch_idle();
  asio::awaitable<void> watch_closing();
  asio::awaitable<Result<std::size_t>> read_some();
  asio::awaitable<Result<>> write(std::span<const std::uint8_t> bytes);
  asio::awaitable<Result<>> write_text(std::string_view text) {
    co_return co_await write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  asio::awaitable<Result<>> answer(const RtspRequest& request, RtspResponse response);
  asio::awaitable<Result<Next>> handle_request(const RtspRequest& request);
  /// The answer to an admitted request before PLAY, and what follows it.
  std::pair<RtspResponse, Next> dispatch(const RtspRequest& request);
  std::pair<RtspResponse, Next> in_session_answer(const RtspRequest& request) const;
  asio::awaitable<bool> authorized(const RtspRequest& request);

  asio::awaitable<Result<>> stream();
  asio::awaitable<Result<>> serve_in_session();
  asio::awaitable<Result<>> send_frames();

  tcp::socket socket_;
  const tcp::endpoint peer_;
  const std::shared_ptr<ClientRegistry::Entry> entry_;
  const std::shared_ptr<RtspShared> shared_;
  const config::RtspConfig config_;  // the snapshot taken at connect
  const std::optional<Credentials> expected_;
  const std::string session_id_;
  ActiveClaim claim_;

  ClientStream in_;
  std::array<char, kReadSize> read_buffer_{};
  // The frame loop and the request loop both write during streaming; one write at a time.
  utils::AsyncMutex write_mutex_;
  std::atomic<Clock::rep> last_heard_{Clock::now().time_since_epoch().count()};
  bool setup_done_ = false;
  std::uint8_t channel_ = 0;
  std::string setup_uri_;
  std::optional<RtpStreamState> rtp_;  // made by PLAY, whose answer announces where it starts
};

asio::awaitable<Result<>> Connection::run() {
  set_socket_options(socket_);
  auto ended = co_await (serve() || watch_idle() || watch_closing());
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (ended.index() != 0) co_return Result<>{};
  co_return std::get<0>(std::move(ended));
}

asio::awaitable<void> Connection::watch_closing() {
  bool chosen = co_await entry_->closing();
  if (chosen) log().debug("RTSP client {} closed to make room", endpoint_text(peer_));
}

asio::awaitable<void> Connection::watch_idle() {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  const auto limit = shared_->env.idle_limit;
  while (true) {
    auto heard = Clock::time_point{Clock::duration{last_heard_.load()}};
    auto quiet = Clock::now() - heard;
    if (quiet >= limit) {
      log().info("RTSP client {} silent for {} ms, closing", endpoint_text(peer_),
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      co_return;
    }
    timer.expires_after(limit - quiet + std::chrono::milliseconds(1));
    auto [ec] = co_await timer.async_wait(utils::use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<Result<std::size_t>> Connection::read_some() {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), utils::use_tuple);
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(AppError::io(std::error_code(ec)));
  last_heard_.store(Clock::now().time_since_epoch().count());
  in_.append({read_buffer_.data(), n});
  co_return n;
}

asio::awaitable<Result<>> Connection::write(std::span<const std::uint8_t> bytes) {
  auto guard = co_await write_mutex_.lock();
  if (!guard) co_return fail(AppError::io(std::make_error_code(std::errc::operation_canceled)));
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                            utils::use_tuple);
  if (ec) co_return fail(AppError::io(std::error_code(ec)));
  co_return Result<>{};
}

asio::awaitable<Result<>> Connection::answer(const RtspRequest& request, RtspResponse response) {
  auto bytes = serialize_response(request, response);
  if (!bytes) co_return fail(bytes.error());
  co_return co_await write_text(*bytes);
}

asio::awaitable<bool> Connection::authorized(const RtspRequest& request) {
  if (!expected_) co_return true;
  auto given = parse_basic_credentials(request);
  // A request without credentials is how every player starts: it is no guess.
  if (!given) co_return false;
  bool ok = false;
  if (shared_->env.login_guard) {
    // A named local: GCC 12 mishandles a capturing lambda made inside a co_await expression.
    auth::LoginGuard::ClientGone gone = [socket = &socket_] { return utils::peer_closed(*socket); };
    auto admitting = shared_->env.login_guard->begin(peer_.address().to_string(),
                                                     auth::Credential::rtsp, std::move(gone));
    auto attempt = co_await std::move(admitting);
    if (!attempt) co_return false;
    ok = credentials_match(*given, *expected_);
    if (ok)
      attempt->succeeded();
    else
      attempt->failed();
  } else {
    ok = credentials_match(*given, *expected_);
  }
  if (!ok) {
    log().warn("RTSP client {} sent wrong credentials", endpoint_text(peer_));
    co_return false;
  }
  // From now on a crowd of connections that sent no password cannot take its place.
  shared_->clients.signed_in(*entry_);
  co_return true;
}

// Not a coroutine: GCC 12 miscompiles braced temporaries inside co_await expressions.
std::pair<RtspResponse, Connection::Next> Connection::dispatch(const RtspRequest& request) {
  const auto& method = request.method;
  // Another session's id changes nothing here.
  if ((method == "PLAY" || method == "TEARDOWN" || method == "GET_PARAMETER" ||
       method == "SET_PARAMETER") &&
      !session_matches(request, session_id_))
    return {{.status = 454, .session = session_id_}, Next::more};
  if (method == "OPTIONS")
    return {{.status = 200, .headers = {{"Public", std::string{kPublic}}}}, Next::more};
  if (method == "DESCRIBE") {
    ParameterSetCache sets;
    {
      std::lock_guard lock{shared_->sets_mutex};
      sets = shared_->parameter_sets;
    }
    auto sdp = build_stream_description(config_, sets);
    if (sdp.empty()) return {{.status = 500, .session = session_id_}, Next::more};
    return {{.status = 200,
             .headers = {{"Content-Type", "application/sdp"}},
             .body = std::move(sdp),
             .session = session_id_},
            Next::more};
  }
  if (method == "SETUP") {
    auto transport = find_transport_header(request);
    if (!transport || !transport_is_tcp_interleaved(*transport))
      return {{.status = 461,
               .headers = {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}},
               .session = session_id_},
              Next::more};
    channel_ = interleaved_channel(*transport);
    setup_done_ = true;
    setup_uri_ = request.uri;
    auto second = channel_ == 255 ? 255 : channel_ + 1;
    return {{.status = 200,
             .headers = {{"Transport",
                          fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", channel_, second)}},
             .session = session_id_},
            Next::more};
  }
  if (method == "PLAY") {
    if (!setup_done_) return {{.status = 455, .session = session_id_}, Next::more};
    // Taken here, after the password and a complete SETUP, so that a port scan or a client that
    // never gets this far cannot lock the players out.
    if (config_.allow_one_client && !claim_.take()) {
      log().info("RTSP client {} refused: another client is active", endpoint_text(peer_));
      return {{.status = 453, .body = "another client is active", .session = session_id_},
              Next::end};
    }
    // Chosen to make room for a newer connection meanwhile: it is about to be closed.
    if (!shared_->clients.start_playing(*entry_))
      return {{.status = 453, .session = session_id_}, Next::end};
    log().info("RTSP client {} playing", endpoint_text(peer_));
    rtp_.emplace(config_.codec, channel_, randombytes_random(),
                 static_cast<std::uint16_t>(randombytes_random()));
    auto rtptime = rtp_->start_at(Clock::now());
    // The track's URL as this player wrote it in SETUP: players find the track by it.
    auto info = fmt::format("url={};seq={};rtptime={}", setup_uri_, rtp_->next_sequence(), rtptime);
    return {{.status = 200, .headers = {{"RTP-Info", std::move(info)}}, .session = session_id_},
            Next::play};
  }
  if (method == "TEARDOWN") return {{.status = 200, .session = session_id_}, Next::end};
  // Players send it as a keep-alive, also before they play.
  if (method == "GET_PARAMETER") return {{.status = 200, .session = session_id_}, Next::more};
  return {{.status = 405,
           .headers = {{"Allow", std::string{kAllowedBeforePlay}}},
           .session = session_id_},
          Next::more};
}

std::pair<RtspResponse, Connection::Next> Connection::in_session_answer(
    const RtspRequest& request) const {
  if (request.version != "RTSP/1.0") return {{.status = 505, .session = session_id_}, Next::more};
  const auto& method = request.method;
  if (method == "GET_PARAMETER" || method == "SET_PARAMETER" || method == "TEARDOWN") {
    if (!session_matches(request, session_id_))
      return {{.status = 454, .session = session_id_}, Next::more};
    return {{.status = 200, .session = session_id_}, method == "TEARDOWN" ? Next::end : Next::more};
  }
  if (method == "OPTIONS")
    return {{.status = 200, .headers = {{"Public", std::string{kPublic}}}, .session = session_id_},
            Next::more};
  return {{.status = 405,
           .headers = {{"Allow", std::string{kAllowedWhilePlaying}}},
           .session = session_id_},
          Next::more};
}

asio::awaitable<Result<Connection::Next>> Connection::handle_request(const RtspRequest& request) {
  RtspResponse response;
  auto next = Next::more;
  if (request.version != "RTSP/1.0") {
    response.status = 505;
  } else if (!request_path_matches(request.method, request.uri, config_.path)) {
    response.status = 404;
  } else if (!co_await authorized(request)) {
    response.status = 401;
    response.headers.emplace_back("WWW-Authenticate", std::string{kRealm});
  } else {
    std::tie(response, next) = dispatch(request);
  }
  auto sent = co_await answer(request, std::move(response));
  if (!sent) co_return fail(sent.error());
  co_return next;
}

asio::awaitable<Result<>> Connection::serve() {
  while (true) {
    auto n = co_await read_some();
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return Result<>{};
    while (auto item = in_.next()) {
      if (std::holds_alternative<OversizedRequest>(*item)) {
        auto sent = co_await write_text(serialize_bare_response(400, ""));
        co_return sent;
      }
      if (std::holds_alternative<UnparsableRequest>(*item)) {
        auto sent = co_await write_text(serialize_bare_response(400, ""));
        if (!sent) co_return sent;
        continue;
      }
      auto* request = std::get_if<RtspRequest>(&*item);
      if (!request) continue;  // an interleaved packet before PLAY: nothing to do with it
      auto next = co_await handle_request(*request);
      if (!next) co_return fail(next.error());
      if (*next == Next::end) co_return Result<>{};
      if (*next == Next::play) co_return co_await stream();
    }
  }
}

asio::awaitable<Result<>> Connection::stream() {
  auto ended = co_await (serve_in_session() || send_frames());
  auto result = ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
  // Whatever ended the stream, the session itself ends normally.
  if (!result)
    log().warn("RTSP stream loop ended for {}: {}", endpoint_text(peer_), result.error().message());
  co_return Result<>{};
}

asio::awaitable<Result<>> Connection::serve_in_session() {
  // Bytes that arrived with the PLAY request.
  bool pending = in_.buffered() > 0;
  while (true) {
    if (!pending) {
      auto n = co_await read_some();
      if (!n) co_return fail(n.error());
      if (*n == 0) co_return Result<>{};
    }
    pending = false;
    while (auto item = in_.next()) {
      if (std::holds_alternative<OversizedRequest>(*item))
        co_return co_await write_text(serialize_bare_response(400, ""));
      auto* request = std::get_if<RtspRequest>(&*item);
      // RTCP from the player and blocks that do not parse are dropped without a word.
      if (!request) continue;
      auto answered = in_session_answer(*request);
      auto sent = co_await answer(*request, std::move(answered.first));
      if (!sent) co_return sent;
      if (answered.second == Next::end) co_return Result<>{};
    }
  }
}

asio::awaitable<Result<>> Connection::send_frames() {
  auto& video = *shared_->env.video;
  auto frames = co_await video.subscribe();
  if (!frames) co_return fail(AppError::video("RTSP failed to subscribe encoded frames"));
  (void)co_await video.request_keyframe();

  const auto want = config_.codec == config::RtspCodec::h264 ? video::codec::EncoderFormat::H264
                                                             : video::codec::EncoderFormat::H265;
  auto& rtp = *rtp_;
  std::vector<std::uint8_t> out;
  out.reserve(64 * 1024);
  asio::steady_timer retry{co_await asio::this_coro::executor};
  while (true) {
    auto frame = co_await frames->recv();
    if (!frame) {
      if (co_await utils::cancelled()) co_return Result<>{};
      log().warn("RTSP encoded frame subscription ended, attempting to restart pipeline");
      while (true) {
        auto again = co_await video.subscribe();
        if (again) {
          frames = std::move(again);
          (void)co_await video.request_keyframe();
          log().info("RTSP frame subscription recovered");
          break;
        }
        log().warn("RTSP failed to resubscribe encoded frames, retrying in {}ms", 300);
        retry.expires_after(std::chrono::milliseconds(300));
        auto [ec] = co_await retry.async_wait(utils::use_tuple);
        if (ec) co_return Result<>{};
      }
      continue;
    }
    const auto& f = **frame;
    if (f.codec != want) continue;
    {
      std::lock_guard lock{shared_->sets_mutex};
      update_parameter_sets(shared_->parameter_sets, config_.codec, {f.data.data(), f.data.size()});
    }
    auto packets = rtp.frame_access_unit(f, out);
    if (!packets) co_return fail(packets.error());
    if (out.empty()) continue;
    // One write per access unit: the packets are already framed one after the other.
    auto sent = co_await write(out);
    if (!sent) co_return sent;
    if (shared_->env.on_frame_written) shared_->env.on_frame_written(f);
    if (f.keyframe) log().debug("RTSP keyframe sent");
  }
}

}  // namespace

asio::awaitable<Result<>> handle_rtsp_connection(tcp::socket socket,
                                                 std::shared_ptr<ClientRegistry::Entry> entry,
                                                 std::shared_ptr<RtspShared> shared) {
  Connection connection{std::move(socket), std::move(entry), std::move(shared)};
  co_return co_await connection.run();
}

}  // namespace tessery::rtsp
