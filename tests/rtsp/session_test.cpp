/*
 * Runs the RTSP service on a loopback port and talks to it over real sockets. Server starts the
 * service with a FakeVideo as its frame source, and Player sends request text and sorts what comes
 * back into answers and RTP packets. The session tests follow single connections through
 * authentication, SETUP, PLAY and TEARDOWN. The service tests cover how connections compete for a
 * limited number of places, and how status follows start, stop and failure. Many steps wait for an
 * answer before the next connection opens, because the order in which the server hears from them
 * decides who has to leave.
 */
#include "rtsp/session.hpp"

#include "support/async.hpp"
#include "utils/channel.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tessery::rtsp {
namespace {

using test::run_async;
using test::sleep_for;
using namespace std::chrono_literals;
using video::pipeline::EncodedFramePtr;

/// The shared pipeline's part, played by the test: frames are pushed to every subscriber.
class FakeVideo final : public RtspVideoSource {
 public:
  // The codec is recorded before the refusal, so a failed start shows up in codecs too. The error
  // text reappears in the service status that the last test compares.
  asio::awaitable<Result<>> set_codec(config::RtspCodec codec) override {
    codecs.push_back(codec);
    if (refuse_codec) co_return fail(AppError::video("no encoder"));
    co_return Result<>{};
  }
  // Each call makes a new channel and keeps the sending end, so push reaches this subscriber from
  // now on. Tests wait for subscriptions to rise before pushing, since frames pushed earlier would
  // have no receiver.
  asio::awaitable<std::optional<video::pipeline::FrameReceiver>> subscribe() override {
    ++subscriptions;
    auto [tx, rx] = utils::make_channel<EncodedFramePtr>(4);
    senders.push_back(std::move(tx));
    co_return std::move(rx);
  }
  asio::awaitable<Result<>> request_keyframe() override {
    ++keyframes;
    co_return Result<>{};
  }
  void push(std::vector<std::uint8_t> unit, std::int64_t capture_us,
            video::codec::EncoderFormat codec = video::codec::EncoderFormat::H264) {
    auto f = std::make_shared<video::codec::EncodedFrame>();
    f->codec = codec;
    f->data = hwcodec::SharedBytes::from_vector(std::move(unit));
    f->capture_us = capture_us;
    f->duration = 33ms;
    f->keyframe = true;
    // The subscribers share one frame through its pointer. The result of try_send is dropped, so a
    // subscriber that is gone or behind does not hold up the test.
    for (auto& s : senders) (void)s.try_send(EncodedFramePtr{f});
  }
  /// Ends every subscription, as a pipeline restart does.
  void end_subscriptions() { senders.clear(); }

  std::vector<config::RtspCodec> codecs;
  bool refuse_codec = false;
  int subscriptions = 0;
  int keyframes = 0;
  std::vector<utils::ChannelSender<EncodedFramePtr>> senders;
};

// An answer taken apart. The head runs from the status line to the line end of the last header,
// and a status of 0 stands for a connection closed without an answer.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(std::string_view name) const {
    auto at = head.find("\r\n" + std::string{name} + ": ");
    if (at == std::string::npos) return "<none>";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// The RTP header fields the tests compare, copied out because the bytes leave the buffer after
// parsing.
struct RtpSeen {
  std::uint8_t channel;
  std::uint16_t sequence;
  std::uint32_t ssrc;
  bool marker;
  std::uint32_t timestamp;
};

/// A player written against the wire: requests out, answers and interleaved packets back.
class Player {
 public:
  /// From `source`, any loopback address (the whole of 127/8 is local).
  static asio::awaitable<Player> connect(std::uint16_t port, std::string source = "127.0.0.1") {
    tcp::socket s{co_await asio::this_coro::executor};
    s.open(tcp::v4());
    // Binding before connecting fixes the source address the server sees, which is what the limits
    // per address count. Port 0 lets the system choose a free one.
    s.bind({asio::ip::make_address(source), 0});
    co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    co_return Player{std::move(s)};
  }
  // The text is taken by value so that it lives in the coroutine until the write has finished.
  asio::awaitable<void> send(std::string text) {
    co_await asio::async_write(socket_, asio::buffer(text), asio::use_awaitable);
  }
  /// The next answer; packets before it are kept in `packets`. Status 0 when the server closed.
  asio::awaitable<Reply> reply() {
    while (true) {
      // The buffer is tried before the socket: an earlier read may already hold this answer, and
      // waiting for more bytes could then last until the connection closes.
      if (auto r = parse()) co_return *r;
      if (!co_await read_more()) co_return Reply{};
    }
  }
  asio::awaitable<Reply> request(std::string text) {
    co_await send(std::move(text));
    co_return co_await reply();
  }
  /// Waits until `count` packets arrived (answers in between are kept).
  asio::awaitable<void> packets_until(std::size_t count) {
    // Also returns when the server closes the connection, so the packet count may still be too low
    // and the caller has to look at it.
    while (true) {
      while (auto r = parse()) replies.push_back(*r);
      if (packets.size() >= count || !co_await read_more()) co_return;
    }
  }
  /// Until the server closes the connection: true when it did.
  asio::awaitable<bool> closed_by_server() {
    // Reads and throws away whatever still arrives; any read error counts as closed. The
    // connection is of no further use for answers after this.
    char chunk[4096];
    while (true) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), utils::use_tuple);
      if (ec) co_return true;
    }
  }

  /// Bytes the server sent that are not read yet.
  std::size_t unread() { return socket_.available() + buffer_.size(); }

  std::vector<RtpSeen> packets;
  std::vector<Reply> replies;

 private:
  explicit Player(tcp::socket s) : socket_(std::move(s)) {}

  // A read may end in the middle of a packet or an answer; parse leaves such a rest in the buffer
  // until more is appended.
  asio::awaitable<bool> read_more() {
    char chunk[4096];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), utils::use_tuple);
    if (ec) co_return false;
    buffer_.append(chunk, n);
    co_return true;
  }
  // Takes the packets at the front of the buffer, then an answer if a whole one is there.
  std::optional<Reply> parse() {
    while (buffer_.size() >= 4 && buffer_[0] == '$') {
      std::size_t length =
          (static_cast<std::uint8_t>(buffer_[2]) << 8) | static_cast<std::uint8_t>(buffer_[3]);
      // Returning before anything is erased keeps the partial packet in place, so the next call
      // starts again at its dollar sign.
      if (buffer_.size() < 4 + length) return std::nullopt;
      // The pointer looks into buffer_ and is invalid after the erase below, so the fields are
      // copied first. Offsets 2, 4 and 8 are the sequence number, timestamp and SSRC in big-endian
      // order.
      auto* p = reinterpret_cast<const std::uint8_t*>(buffer_.data() + 4);
      packets.push_back({static_cast<std::uint8_t>(buffer_[1]),
                         static_cast<std::uint16_t>(p[2] << 8 | p[3]),
                         static_cast<std::uint32_t>(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]),
                         (p[1] & 0x80) != 0,
                         static_cast<std::uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7])});
      buffer_.erase(0, 4 + length);
    }
    // A dollar sign still at the front is a packet with fewer than four bytes so far. It must not
    // be searched for a header end.
    if (buffer_.empty() || buffer_[0] == '$') return std::nullopt;
    auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Reply r;
    // The line end of the last header is kept, because Reply::header looks for it to find where a
    // value stops.
    r.head = buffer_.substr(0, end + 2);
    // The status starts at offset 9, right after RTSP/1.0 and a space.
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t length = 0;
    if (auto cl = r.header("Content-Length"); cl != "<none>") length = std::stoul(cl);
    // The body may lag behind its header. Nothing has been removed yet, so the whole answer is
    // parsed anew after the next read.
    if (buffer_.size() < end + 4 + length) return std::nullopt;
    r.body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return r;
  }
  tcp::socket socket_;
  std::string buffer_;
};

// Matches the user and password that with_user configures, and is what req adds unless a test
// passes something else.
constexpr const char* kAuth = "Authorization: Basic dTpw\r\n";  // u:p

// The extra text has to bring its own line end after each header, since the last line end in the
// format closes the block. Passing an empty string sends the request without credentials.
std::string req(std::string_view method, std::string_view uri, int cseq,
                std::string extra = kAuth) {
  return fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\n{}\r\n", method, uri, cseq, extra);
}

// The limits are copied into the environment by start, so a test has to change them before calling
// it.
struct Server {
  std::shared_ptr<FakeVideo> video = std::make_shared<FakeVideo>();
  std::shared_ptr<RtspService> service;
  std::uint16_t port = 0;
  std::size_t max_clients = 64;
  std::size_t max_clients_per_address = 8;
  std::chrono::milliseconds fair_time = 5s;

  // Port 0 avoids clashes with other programs. The port actually bound is known after the service
  // has started and is then read back for the players to use.
  asio::awaitable<void> start(config::RtspConfig c, std::chrono::milliseconds idle = 60s) {
    c.enabled = true;
    c.bind = "127.0.0.1";
    c.port = 0;
    // Member by member: GCC 12 miscompiles a braced initialiser holding a co_await.
    RtspServiceEnv env;
    env.executor = co_await asio::this_coro::executor;
    env.video = video;
    env.idle_limit = idle;
    env.max_clients = max_clients;
    env.max_clients_per_address = max_clients_per_address;
    env.fair_time = fair_time;
    service = RtspService::create(c, env);
    EXPECT_TRUE(co_await service->start());
    port = service->listen_port().value_or(0);
  }
};

config::RtspConfig with_user() {
  config::RtspConfig c;
  c.username = "u";
  c.password = "p";
  return c;
}

// One connection goes through all the steps, which also shows that the error answers before
// TEARDOWN leave it open and usable.
TEST(RtspSession, AnswersEachRequestByTheTable) {
  run_async([]() -> asio::awaitable<void> {
    Server server;
    co_await server.start(with_user());
    auto p = co_await Player::connect(server.port);
    auto url = fmt::format("rtsp://127.0.0.1:{}/live", server.port);

    // Even OPTIONS needs credentials here, and a refused request does not reveal a session.
    auto r = co_await p.request(req("OPTIONS", "*", 1, ""));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Tessery RTSP\"");
    EXPECT_EQ(r.header("Session"), "<none>");
    r = co_await p.request(req("OPTIONS", "*", 2, "Authorization: Basic dTpx\r\n"));  // u:q
    EXPECT_EQ(r.status, 401);
    r = co_await p.request(req("OPTIONS", "*", 3));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Public"),
              "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, SET_PARAMETER, TEARDOWN");
    EXPECT_EQ(r.header("CSeq"), "3");
    r = co_await p.request(req("DESCRIBE", url + "/other", 4));
    EXPECT_EQ(r.status, 404);
    r = co_await p.request(req("DESCRIBE", url, 5));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/sdp");
    EXPECT_NE(r.body.find("a=rtpmap:96 H264/90000"), std::string::npos) << r.body;
    // The session is handed out before SETUP and stays the same for this connection; the TEARDOWN
    // at the end is checked against it.
    auto session = r.header("Session");
    EXPECT_EQ(session.size(), 16u);
    r = co_await p.request(req("GET_PARAMETER", url, 6));
    EXPECT_EQ(r.status, 200) << "a keep-alive before PLAY";
    // Without SETUP, PLAY is a request in the wrong state and gets 455. With the session of
    // someone else it gets 454 instead, so the session is checked before the state.
    r = co_await p.request(req("PLAY", url, 7));
    EXPECT_EQ(r.status, 455);
    r = co_await p.request(
        req("PLAY", url, 7, std::string{kAuth} + "Session: 0123456789abcdef\r\n"));
    EXPECT_EQ(r.status, 454) << "a session this connection never set up";
    // The version is well formed but not supported, which is 505 rather than 400, and the answer
    // itself still speaks RTSP/1.0.
    r = co_await p.request(fmt::format("OPTIONS * RTSP/2.0\r\nCSeq: 12\r\n{}\r\n", kAuth));
    EXPECT_EQ(r.status, 505);
    EXPECT_EQ(r.head.substr(0, 13), "RTSP/1.0 505 ");
    r = co_await p.request(req("PAUSE", url, 13));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN");
    // The path is right but UDP is all the client offers. The answer names the transport it could
    // have asked for.
    r = co_await p.request(
        req("SETUP", url + "/trackID=0", 8,
            std::string{kAuth} + "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"));
    EXPECT_EQ(r.status, 461);
    EXPECT_EQ(r.header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
    // A request with no CSeq is answered with 1; a broken one with 400 and no CSeq; both in one
    // segment, answered in order.
    co_await p.send("OPTIONS * RTSP/1.0\r\n" + std::string{kAuth} + "\r\nNONSENSE\r\n\r\n");
    r = co_await p.reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("CSeq"), "1");
    r = co_await p.reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("CSeq"), "<none>");
    // A body is skipped, not read as the next request.
    co_await p.send(req("SET_PARAMETER", url, 9, std::string{kAuth} + "Content-Length: 30\r\n") +
                    "TEARDOWN rtsp://x/live RTSP/1.0" + req("OPTIONS", "*", 10));
    r = co_await p.reply();
    EXPECT_EQ(r.status, 405);
    EXPECT_NE(r.header("Allow"), "<none>");
    r = co_await p.reply();
    EXPECT_EQ(r.header("CSeq"), "10");
    r = co_await p.request(req("TEARDOWN", url, 11));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Session"), session);
    EXPECT_TRUE(co_await p.closed_by_server());
    co_await server.service->stop();
  }());
}

// One access unit with SPS, PPS and an IDR slice; size counts the slice bytes after its header
// byte. The filler 0x5A contains no zeros, so it cannot form a start code.
std::vector<std::uint8_t> idr(std::size_t size) {
  std::vector<std::uint8_t> unit{0, 0,    0,    1,    0x67, 0x42, 0xC0, 0x1F, 0, 0,   0,
                                 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1, 0x65};
  unit.resize(unit.size() + size, 0x5A);
  return unit;
}

// The PLAY answer.
asio::awaitable<Reply> play(Player& p, std::uint16_t port, std::string transport,
                            int expect = 200) {
  // SETUP is expected to succeed even when PLAY will be refused with 453: the single place is
  // claimed at PLAY, not before. The session from SETUP has to be sent along with PLAY.
  auto url = fmt::format("rtsp://127.0.0.1:{}/live", port);
  auto r = co_await p.request(
      req("SETUP", url + "/trackID=0", 1, std::string{kAuth} + "Transport: " + transport + "\r\n"));
  EXPECT_EQ(r.status, 200);
  auto session = r.header("Session");
  r = co_await p.request(req("PLAY", url, 2, std::string{kAuth} + "Session: " + session + "\r\n"));
  EXPECT_EQ(r.status, expect) << r.head << r.body;
  if (expect == 453) {
    EXPECT_EQ(r.body, "another client is active");
  }
  co_return r;
}

TEST(RtspSession, StreamsInterleavedRtpAndKeepsAnsweringDuringPlay) {
  run_async([]() -> asio::awaitable<void> {
    Server server;
    co_await server.start(with_user());
    auto p = co_await Player::connect(server.port);
    auto played = co_await play(p, server.port, "RTP/AVP/TCP;unicast;interleaved=4-5");
    while (server.video->subscriptions == 0) co_await sleep_for(5ms);
    // A push reaches the subscribers present at that moment, hence the wait above. The slice is
    // 3001 bytes long and needs at least three payloads of up to 1200 bytes.
    server.video->push(idr(3000), 1'000'000);
    co_await p.packets_until(3);
    EXPECT_EQ(p.packets.front().channel, 4);
    EXPECT_TRUE(p.packets.back().marker);
    // The announced start is where the packets begin.
    EXPECT_EQ(played.header("RTP-Info"),
              fmt::format("url=rtsp://127.0.0.1:{}/live/trackID=0;seq={};rtptime={}", server.port,
                          p.packets.front().sequence, p.packets.front().timestamp));

    // The player's RTCP and a keep-alive in one segment: the packet is dropped, the keep-alive
    // answered.
    std::string rtcp{"$\x05\x00\x08RRRRRRRR", 12};
    // No credentials are sent from here on: the connection gave them before PLAY and is not asked
    // again while it plays. The URL without a port is accepted as well, as the path is what
    // counts.
    auto r = co_await p.request(rtcp + req("GET_PARAMETER", "rtsp://127.0.0.1/live", 20, ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("CSeq"), "20");
    // While playing, the set of methods is smaller, and Allow lists that smaller set.
    r = co_await p.request(req("DESCRIBE", "rtsp://127.0.0.1/live", 21, ""));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "OPTIONS, GET_PARAMETER, SET_PARAMETER, TEARDOWN");

    // A pipeline restart: the same SSRC and the sequence going on.
    auto before = p.packets.size();
    auto last = p.packets.back();
    server.video->end_subscriptions();
    while (server.video->subscriptions < 2) co_await sleep_for(5ms);
    // Ending the subscriptions does not end the session. The service subscribes again, and the
    // frame is held back until that second subscription exists.
    server.video->push(idr(100), 1'100'000);
    co_await p.packets_until(before + 1);
    EXPECT_EQ(p.packets[before].ssrc, last.ssrc);
    // The sum is an int, so the cast brings 65536 back to 0 if the sequence wraps exactly here.
    EXPECT_EQ(p.packets[before].sequence, static_cast<std::uint16_t>(last.sequence + 1));

    // Frames of the other codec are not sent.
    before = p.packets.size();
    server.video->push(idr(100), 1'200'000, video::codec::EncoderFormat::H265);
    // The answer to TEARDOWN serves as the end mark: packets that came before it would have been
    // collected by the time it is returned.
    r = co_await p.request(req("TEARDOWN", "rtsp://127.0.0.1/live", 22, ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(p.packets.size(), before);
    EXPECT_TRUE(co_await p.closed_by_server());
    EXPECT_GE(server.video->keyframes, 3) << "at start, at PLAY and after the restart";
    co_await server.service->stop();
  }());
}

TEST(RtspSession, OnePlayerAtATimeAndASilentConnectionLocksNobodyOut) {
  run_async([]() -> asio::awaitable<void> {
    Server server;
    // The short idle limit lets the test see silent connections being dropped without a long wait.
    co_await server.start(with_user(), 300ms);
    // Connected, silent: neither holds the place nor outlives the idle limit.
    auto silent = co_await Player::connect(server.port);
    auto first = co_await Player::connect(server.port);
    co_await play(first, server.port, "RTP/AVP/TCP;unicast;interleaved=0-1");
    auto second = co_await Player::connect(server.port);
    // The second player gets through SETUP and is turned away at PLAY, after which the server
    // closes its connection.
    co_await play(second, server.port, "RTP/AVP/TCP;unicast;interleaved=0-1", 453);
    EXPECT_TRUE(co_await second.closed_by_server());
    // TEARDOWN gives the place back, so the third player can start where the second could not.
    auto r = co_await first.request(req("TEARDOWN", "rtsp://127.0.0.1/live", 3, ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(co_await silent.closed_by_server());
    auto third = co_await Player::connect(server.port);
    co_await play(third, server.port, "RTP/AVP/TCP;unicast;interleaved=0-1");
    // A player that stops sending anything during PLAY is dropped too, and gives the place back.
    EXPECT_TRUE(co_await third.closed_by_server());
    // Being able to PLAY again shows that the place of the timed-out player was released and not
    // merely its socket closed.
    auto fourth = co_await Player::connect(server.port);
    co_await play(fourth, server.port, "RTP/AVP/TCP;unicast;interleaved=0-1");
    co_await server.service->stop();
  }());
}

TEST(RtspSession, RequestsNamingAnotherSessionGet454AndChangeNothing) {
  run_async([]() -> asio::awaitable<void> {
    Server server;
    co_await server.start(with_user());
    auto p = co_await Player::connect(server.port);
    auto url = fmt::format("rtsp://127.0.0.1:{}/live", server.port);
    // It has the length of a real session but was not issued by this server, so the refusal comes
    // from comparing it and not from its form.
    const std::string other = std::string{kAuth} + "Session: 0123456789abcdef\r\n";
    const std::array<std::string_view, 4> before{"GET_PARAMETER", "SET_PARAMETER", "TEARDOWN",
                                                 "PLAY"};
    // PLAY appears in this list because the wrong session outweighs the missing SETUP: 454, not
    // 455.
    for (auto method : before) {
      auto r = co_await p.request(req(method, url, 3, other));
      EXPECT_EQ(r.status, 454) << method << " before PLAY";
    }
    auto played = co_await play(p, server.port, "RTP/AVP/TCP;unicast;interleaved=0-1");
    auto session = played.header("Session");
    while (server.video->subscriptions == 0) co_await sleep_for(5ms);
    const std::array<std::string_view, 3> during{"GET_PARAMETER", "SET_PARAMETER", "TEARDOWN"};
    for (auto method : during) {
      auto r = co_await p.request(req(method, url, 4, other));
      EXPECT_EQ(r.status, 454) << method << " while playing";
      // The answer carries the session that is really playing, not the one the request named.
      EXPECT_EQ(r.header("Session"), session);
    }
    // Still streaming.
    server.video->push(idr(100), 1'000'000);
    co_await p.packets_until(1);
    EXPECT_FALSE(p.packets.empty());
    auto r = co_await p.request(
        req("TEARDOWN", url, 5, std::string{kAuth} + "Session: " + session + ";timeout=60\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(co_await p.closed_by_server());
    co_await server.service->stop();
  }());
}

TEST(RtspService, ANewConnectionTakesThePlaceOfTheOldestOneNotPlaying) {
  run_async([]() -> asio::awaitable<void> {
    Server server;
    // Three places in total and two per address, small enough to fill by hand. Several players are
    // allowed at once, so places can be held by PLAY and not only by idle connections.
    server.max_clients = 3;
    server.max_clients_per_address = 2;
    auto c = with_user();
    c.allow_one_client = false;
    co_await server.start(c);
    const auto port = server.port;
    const std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";

    // One address: its third connection takes the place of its oldest one, not playing.
    auto a1 = co_await Player::connect(port, "127.0.0.2");
    // Waiting for the answer makes sure the server has taken this connection in before the next
    // one opens. Without it the age order, on which the outcome depends, would be left to chance.
    auto r = co_await a1.request(req("OPTIONS", "*", 1, ""));
    EXPECT_EQ(r.status, 401);
    auto a2 = co_await Player::connect(port, "127.0.0.2");
    r = co_await a2.request(req("OPTIONS", "*", 1, ""));
    EXPECT_EQ(r.status, 401);
    auto a3 = co_await Player::connect(port, "127.0.0.2");
    r = co_await a3.request(req("OPTIONS", "*", 1));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(co_await a1.closed_by_server());

    // Every place taken: a new connection from elsewhere takes the oldest one that neither plays
    // nor sent the password.
    auto player = co_await Player::connect(port);
    co_await play(player, port, transport);
    auto b = co_await Player::connect(port, "127.0.0.3");
    r = co_await b.request(req("OPTIONS", "*", 1));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(co_await a2.closed_by_server());

    // Every place held by a player: a new connection waits until one ends.
    co_await play(a3, port, transport);
    co_await play(b, port, transport);
    auto waiting = co_await Player::connect(port, "127.0.0.4");
    co_await waiting.send(req("OPTIONS", "*", 1));
    // The round trip on another connection gives the server time to answer the waiting one, if it
    // were going to. Only then does an empty socket say something.
    r = co_await player.request(req("GET_PARAMETER", "rtsp://127.0.0.1/live", 3));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(waiting.unread(), 0u) << "answered while every place was held";
    r = co_await player.request(req("TEARDOWN", "rtsp://127.0.0.1/live", 4));
    EXPECT_EQ(r.status, 200);
    // The request sent earlier was kept and is answered once the TEARDOWN has freed a place,
    // without being sent again.
    r = co_await waiting.reply();
    EXPECT_EQ(r.status, 200);

    // Both places of an address held by players: one more from there is refused.
    r = co_await b.request(req("TEARDOWN", "rtsp://127.0.0.1/live", 3));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(co_await b.closed_by_server()) << "its place given back";
    auto a4 = co_await Player::connect(port, "127.0.0.2");
    // With a3 this is the second player from the address, which brings it to its bound of two
    // while both are protected by playing.
    co_await play(a4, port, transport);
    auto a5 = co_await Player::connect(port, "127.0.0.2");
    r = co_await a5.request(req("OPTIONS", "*", 1));
    EXPECT_EQ(r.status, 0) << "closed without an answer";
    r = co_await a3.request(req("GET_PARAMETER", "rtsp://127.0.0.1/live", 3));
    EXPECT_EQ(r.status, 200) << "the players stay";
    co_await server.service->stop();
  }());
}

TEST(RtspService, ChurnFromAddressesHoldingAsFewPlacesDoesNotCloseANewcomer) {
  run_async([]() -> asio::awaitable<void> {
    Server server;
    server.max_clients = 4;
    server.max_clients_per_address = 2;
    // Long enough for the connections below to count as new while they are made, and short enough
    // to outwait with one sleep.
    server.fair_time = 400ms;
    co_await server.start(with_user());
    const auto port = server.port;
    std::vector<Player> held;
    // Two addresses take two places each. None of them sends a password, and the answered request
    // fixes their age in the order of the list.
    for (auto source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
      held.push_back(co_await Player::connect(port, source));
      EXPECT_EQ((co_await held.back().request(req("OPTIONS", "*", 1, ""))).status, 401);
    }
    // Every place new: one of the address holding the most still gives way to a new address...
    auto newcomer = co_await Player::connect(port, "127.0.0.4");
    EXPECT_EQ((co_await newcomer.request(req("OPTIONS", "*", 1))).status, 200);
    EXPECT_TRUE(co_await held[0].closed_by_server());
    // ...but the address that lost it, now holding as few as the newcomer, takes none back.
    auto again = co_await Player::connect(port, "127.0.0.2");
    EXPECT_EQ((co_await again.request(req("OPTIONS", "*", 1))).status, 0) << "refused";
    EXPECT_EQ((co_await newcomer.request(req("OPTIONS", "*", 2))).status, 200);
    // Past their fair time, the idle ones of the address holding the most go first.
    co_await sleep_for(500ms);
    // After 500 ms the 400 ms have passed for the earlier places. The second address still holds
    // two, so its oldest connection, held[2], makes room, while the newcomer with its single place
    // stays.
    auto later = co_await Player::connect(port, "127.0.0.2");
    EXPECT_EQ((co_await later.request(req("OPTIONS", "*", 1))).status, 200);
    EXPECT_TRUE(co_await held[2].closed_by_server());
    EXPECT_EQ((co_await newcomer.request(req("OPTIONS", "*", 3))).status, 200);
    co_await server.service->stop();
  }());
}

// Covers the order of eviction when no address holds more than another: connections without a
// valid password go first, by age, once their fair time is over.
TEST(RtspService, ASignedInConnectionKeepsItsPlaceAndANewSourceWaitsForAYoungOne) {
  run_async([]() -> asio::awaitable<void> {
    Server server;
    server.max_clients = 3;
    server.max_clients_per_address = 2;
    server.fair_time = 400ms;
    co_await server.start(with_user());
    const auto port = server.port;
    // Every place young, each held by a source holding only it, one of them signed in.
    auto signed_in = co_await Player::connect(port, "127.0.0.2");
    // The first request is refused and the second succeeds on the same connection. It is the
    // oldest of all, so age alone would make it the first to go.
    EXPECT_EQ((co_await signed_in.request(req("OPTIONS", "*", 1, ""))).status, 401);
    EXPECT_EQ((co_await signed_in.request(req("OPTIONS", "*", 2))).status, 200);
    std::vector<Player> held;
    for (auto source : {"127.0.0.3", "127.0.0.4"}) {
      held.push_back(co_await Player::connect(port, source));
      EXPECT_EQ((co_await held.back().request(req("OPTIONS", "*", 1, ""))).status, 401);
    }
    // A new source is not refused: it is answered once the oldest place that sent no password
    // had its fair time.
    auto newcomer = co_await Player::connect(port, "127.0.0.5");
    // A status of 401 means the newcomer was served, as a refusal would have shown 0. The request
    // simply takes as long as held[0] still has to wait.
    EXPECT_EQ((co_await newcomer.request(req("OPTIONS", "*", 1, ""))).status, 401);
    EXPECT_TRUE(co_await held[0].closed_by_server());
    // Past their fair time, the one that sent no password goes, the signed-in one stays.
    co_await sleep_for(500ms);
    auto later = co_await Player::connect(port, "127.0.0.6");
    EXPECT_EQ((co_await later.request(req("OPTIONS", "*", 1, ""))).status, 401);
    EXPECT_TRUE(co_await held[1].closed_by_server());
    EXPECT_EQ((co_await signed_in.request(req("OPTIONS", "*", 3))).status, 200);
    // Its own source may still take its place, at that source's bound.
    auto again = co_await Player::connect(port, "127.0.0.2");
    EXPECT_EQ((co_await again.request(req("OPTIONS", "*", 1))).status, 200);
    auto third = co_await Player::connect(port, "127.0.0.2");
    EXPECT_EQ((co_await third.request(req("OPTIONS", "*", 1))).status, 200);
    EXPECT_TRUE(co_await signed_in.closed_by_server());
    co_await server.service->stop();
  }());
}

// Every place signed in: a newcomer is neither refused nor answered until a place ends, here
// the first connection to stay silent for the idle limit.
TEST(RtspService, ANewSourceWaitsForASignedInPlaceToEnd) {
  run_async([]() -> asio::awaitable<void> {
    Server server;
    server.max_clients = 2;
    server.max_clients_per_address = 2;
    // Kept shorter than the waits below, so that a place held on to is held because of the
    // password and not because it is new.
    server.fair_time = 100ms;
    constexpr auto kIdle = 3s;
    co_await server.start(with_user(), kIdle);
    const auto port = server.port;
    auto first = co_await Player::connect(port, "127.0.0.2");
    EXPECT_EQ((co_await first.request(req("OPTIONS", "*", 1))).status, 200);
    // Taken after the answer arrived, so it lies slightly later than the moment the server last
    // heard from this connection. The margin of 500 ms in the check further down allows for that.
    const auto first_heard = std::chrono::steady_clock::now();
    auto second = co_await Player::connect(port, "127.0.0.3");
    // Sets the two connections 500 ms apart, so the first reaches the idle limit clearly before
    // the second.
    co_await sleep_for(500ms);
    EXPECT_EQ((co_await second.request(req("OPTIONS", "*", 1))).status, 200);
    auto newcomer = co_await Player::connect(port, "127.0.0.4");
    co_await newcomer.send(req("OPTIONS", "*", 1));
    co_await sleep_for(300ms);
    // Only meaningful before the first place could have gone silent for the idle limit.
    if (std::chrono::steady_clock::now() - first_heard < kIdle - 500ms)
      EXPECT_EQ(newcomer.unread(), 0u) << "answered while every place was signed in";
    // Returns about when the first connection has been silent for three seconds, since its place
    // is the first to come free.
    auto r = co_await newcomer.reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(co_await first.closed_by_server()) << "the one silent longest made room";
    // The second connection was heard later and is still within its own idle limit, so one place
    // ending was enough.
    EXPECT_EQ((co_await second.request(req("OPTIONS", "*", 2))).status, 200);
    co_await server.service->stop();
  }());
}

TEST(RtspSession, AnOversizedHeaderBlockIsRefusedAndClosed) {
  run_async([]() -> asio::awaitable<void> {
    Server server;
    co_await server.start(with_user());
    // Run before and during PLAY, since the connection treats requests differently in the two
    // states but has to refuse this one in both.
    for (bool playing : {false, true}) {
      auto p = co_await Player::connect(server.port);
      if (playing) co_await play(p, server.port, "RTP/AVP/TCP;unicast;interleaved=0-1");
      // 20000 bytes of header with no blank line. The refusal cannot wait for the end of the
      // block, which is never sent.
      co_await p.send("OPTIONS * RTSP/1.0\r\nX: " + std::string(20000, 'a'));
      auto r = co_await p.reply();
      EXPECT_EQ(r.status, 400) << playing;
      EXPECT_TRUE(co_await p.closed_by_server());
    }
    co_await server.service->stop();
  }());
}

TEST(RtspService, StatusFollowsStartStopAndFailures) {
  run_async([]() -> asio::awaitable<void> {
    auto video = std::make_shared<FakeVideo>();
    RtspServiceEnv env;
    env.executor = co_await asio::this_coro::executor;
    env.video = video;
    config::RtspConfig c;
    c.bind = "127.0.0.1";
    c.port = 0;
    // The configuration is still disabled at this point: start succeeds and does nothing, so the
    // status stays stopped and is not an error.
    auto service = RtspService::create(c, env);
    EXPECT_TRUE(co_await service->start());
    EXPECT_EQ(service->status().text(), "stopped") << "disabled";

    c.enabled = true;
    c.password = "hidden";
    c.codec = config::RtspCodec::h265;
    // The new configuration takes effect with the start that follows, which also passes the codec
    // on to the video source.
    service->update_config(c);
    EXPECT_TRUE(co_await service->start());
    EXPECT_EQ(service->status().text(), "running");
    EXPECT_EQ(video->codecs.back(), config::RtspCodec::h265);
    auto port = service->listen_port().value();
    // Starting twice is no error and keeps the listener. With port 0 in the configuration, binding
    // anew could have given another port.
    EXPECT_TRUE(co_await service->start()) << "already running";
    EXPECT_EQ(service->listen_port(), port);
    // The status shows the configured port 0 rather than the one bound, and the password as null
    // although one is set.
    auto status = build_rtsp_status_response(service->config(), service->status());
    EXPECT_EQ(status,
              "{\"config\":{\"enabled\":true,\"bind\":\"127.0.0.1\",\"port\":0,\"path\":\"live\","
              "\"allow_one_client\":true,\"codec\":\"h265\",\"username\":null,\"password\":null},"
              "\"service_status\":\"running\"}");

    // The port in use: the bind failure is the service's error, not a start that never ends.
    auto other = RtspService::create(c, env);
    c.port = port;
    other->update_config(c);
    // The first service still listens on this port, so the second cannot bind it. The failure is
    // returned to the caller and kept in the status text.
    auto failed = co_await other->start();
    EXPECT_FALSE(failed);
    // The ASSERT macros return from the function with a plain return, which a coroutine does not
    // allow. The test leaves by hand before error() is called on a result that has none.
    if (failed) co_return;
    EXPECT_EQ(failed.error().kind(), AppError::Kind::io);
    EXPECT_TRUE(other->status().text().starts_with("error: RTSP bind failed: "))
        << other->status().text();
    c.bind = "not-an-address";
    other->update_config(c);
    failed = co_await other->start();
    EXPECT_FALSE(failed);
    if (failed) co_return;
    // An address that cannot be read is the fault of the configuration and reported as
    // bad_request, unlike the io error for a port in use.
    EXPECT_EQ(failed.error().kind(), AppError::Kind::bad_request);
    EXPECT_TRUE(other->status().text().starts_with("error: Invalid RTSP bind address: "));
    // The bind address is still the unreadable one, yet the status names the codec: the codec is
    // set before the address is looked at.
    video->refuse_codec = true;
    failed = co_await other->start();
    EXPECT_EQ(other->status().text(),
              "error: failed to set codec before RTSP start: Video error: no encoder");

    co_await service->stop();
    EXPECT_EQ(service->status().text(), "stopped");
    // Once stopped, the service no longer reports a port, so an old one cannot be mistaken for a
    // live listener.
    EXPECT_FALSE(service->listen_port());
  }());
}

}  // namespace
}  // namespace tessery::rtsp
