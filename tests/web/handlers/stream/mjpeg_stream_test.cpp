#include "web/handlers/stream/mjpeg_stream.hpp"

#include "hwcodec/tools.hpp"
#include "support/async.hpp"
#include "support/jpeg_bytes.hpp"
#include "support/loopback.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/task_group.hpp"
#include "web/handlers/stream/stream_routes.hpp"
#include "web/server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

namespace tessery::web::handlers {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;
using stream::FramePtr;
using test::free_port;
using test::jpeg_bytes;

FramePtr make_frame(Bytes bytes, std::uint64_t sequence = 0,
                    video::PixelFormat format = video::PixelFormat::Mjpeg, std::uint32_t width = 64,
                    std::uint32_t height = 32) {
  auto f = std::make_shared<stream::CapturedFrame>();
  f->buffer = std::make_shared<video::FrameBuffer>(std::move(bytes), nullptr);
  f->width = width;
  f->height = height;
  f->format = format;
  f->sequence = sequence;
  return f;
}

class FakeControl final : public StreamControl {
 public:
  std::atomic<bool> mjpeg{true};
  std::atomic<bool> changing{false};
  std::atomic<video::StreamerState> state{video::StreamerState::Ready};
  std::optional<AppError> start_error;
  std::atomic<int> starts{0}, stops{0};
  std::shared_ptr<stream::MjpegStreamHandler> hub = stream::MjpegStreamHandler::create();

  asio::awaitable<bool> mjpeg_mode_active() override { co_return mjpeg.load(); }
  bool config_changing() const override { return changing; }
  asio::awaitable<video::StreamerState> streamer_state() override { co_return state.load(); }
  asio::awaitable<Result<>> ensure_streamer_started() override {
    ++starts;
    if (start_error) co_return fail(*start_error);
    state = video::StreamerState::Streaming;
    hub->set_online(true);
    co_return Result<>{};
  }
  asio::awaitable<Result<>> stop_streamer() override {
    ++stops;
    state = video::StreamerState::Ready;
    hub->set_online(false);
    hub->wake_clients();
    co_return Result<>{};
  }
  std::shared_ptr<stream::MjpegStreamHandler> mjpeg_handler() const override { return hub; }
};

TEST(MjpegPart, IsByteExact) {
  auto jpeg = jpeg_bytes(1000);
  auto part = build_mjpeg_part(jpeg);
  ASSERT_EQ(part.size(), 1061u);
  std::string head = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1000\r\n\r\n";
  EXPECT_EQ(part.substr(0, head.size()), head);
  EXPECT_EQ(std::memcmp(part.data() + head.size(), jpeg.data(), jpeg.size()), 0);
  EXPECT_EQ(part.substr(part.size() - 2), "\r\n");
}

TEST(MjpegPart, OnlyCompleteJpegsAreSendable) {
  auto ending = [](Bytes b, std::uint8_t x, std::uint8_t y) {
    b[b.size() - 2] = std::byte{x};
    b[b.size() - 1] = std::byte{y};
    return b;
  };
  struct Case {
    const char* name;
    FramePtr frame;
    bool sendable;
  };
  auto no_start = jpeg_bytes(500);
  no_start[1] = std::byte{0xD9};
  const Case cases[] = {
      {"complete", make_frame(jpeg_bytes(125)), true},
      {"124 bytes", make_frame(jpeg_bytes(124)), false},
      {"ends D9 00", make_frame(ending(jpeg_bytes(500), 0xD9, 0x00)), true},
      {"ends 00 00", make_frame(ending(jpeg_bytes(500), 0x00, 0x00)), true},
      {"ends FF 00", make_frame(ending(jpeg_bytes(500), 0xFF, 0x00)), false},
      {"no start marker", make_frame(no_start), false},
      {"JPEG format", make_frame(jpeg_bytes(500), 0, video::PixelFormat::Jpeg), true},
      {"raw format", make_frame(jpeg_bytes(500), 0, video::PixelFormat::Yuyv), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sendable_mjpeg_frame(*c.frame), c.sendable) << c.name;
}

TEST(MjpegPart, TheCacheBuildsAFramesPartOnce) {
  MjpegPartCache cache;
  auto a = make_frame(jpeg_bytes(300));
  auto b = make_frame(jpeg_bytes(300));
  auto first = cache.part_for(a);
  EXPECT_EQ(cache.part_for(a), first);
  auto second = cache.part_for(b);
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, *first);
}

// A client stream against a real hub, read by the test as a connection would.
struct SteppedClock final : stream::HubClock {
  time_point t = std::chrono::steady_clock::now();
  time_point now() override { return t; }
};

struct ClientStream : testing::Test {
  SteppedClock clock;
  std::shared_ptr<stream::MjpegStreamHandler> hub = stream::MjpegStreamHandler::create(clock);
  MjpegClientOptions options{.max_timeouts = 6, .parts = {}};

  void SetUp() override { hub->set_online(true); }
};

asio::awaitable<std::vector<StreamingBody::Piece>> read_to_end(MjpegClientStream& stream) {
  std::vector<StreamingBody::Piece> got;
  while (true) {
    auto part = co_await stream.next();
    if (!part) break;
    got.push_back(std::move(*part));
  }
  co_return got;
}

TEST_F(ClientStream, ResendsOnIdleWakeUpsAndEndsAtTheSeventh) {
  hub->publish_mjpeg_frame(make_frame(jpeg_bytes(200)));
  auto got = test::run_async(
      [](std::shared_ptr<stream::MjpegStreamHandler> hub, SteppedClock* clock,
         MjpegClientOptions options) -> asio::awaitable<std::vector<StreamingBody::Piece>> {
        auto guard = hub->register_client("viewer");
        MjpegClientStream stream{hub, std::move(guard), options};
        hub->wake_idle_clients();  // a frame came within 5 s: no idle wake-up yet
        clock->t += 5s;
        for (int i = 0; i < 8; ++i) hub->wake_idle_clients();
        co_return co_await read_to_end(stream);
      }(hub, &clock, options));
  ASSERT_EQ(got.size(), 7u);  // the first part and six re-sends; the seventh idle one ends it
  for (auto& part : got) EXPECT_EQ(*part, *got[0]);
  EXPECT_EQ(hub->client_count(), 0u);  // the stream is gone, and with it the registration
}

TEST_F(ClientStream, SendsNewFramesOnlyAndEndsWhenAllAreDisconnected) {
  auto got =
      test::run_async([](std::shared_ptr<stream::MjpegStreamHandler> hub,
                         MjpegClientOptions options) -> asio::awaitable<std::vector<std::size_t>> {
        MjpegClientStream stream{hub, hub->register_client("viewer"), options};
        std::vector<std::size_t> sizes;
        // The 124-byte frame is stored by the hub but never sent: the next part is the 500.
        const std::vector<std::vector<std::size_t>> batches{{300}, {400}, {124, 500}};
        for (const auto& batch : batches) {
          for (auto size : batch) hub->publish_mjpeg_frame(make_frame(jpeg_bytes(size), size));
          auto part = co_await stream.next();
          if (part) sizes.push_back((*part)->size());
        }
        hub->disconnect_all_mjpeg_clients();
        auto rest = co_await read_to_end(stream);
        EXPECT_TRUE(rest.empty());  // ended, and nothing more was sent
        co_return sizes;
      }(hub, options));
  EXPECT_EQ(got, (std::vector<std::size_t>{300 + 60, 400 + 60, 500 + 60}));  // 3-digit lengths
}

TEST_F(ClientStream, ASlowConnectionSkipsToTheLatestFrame) {
  auto got =
      test::run_async([](std::shared_ptr<stream::MjpegStreamHandler> hub,
                         MjpegClientOptions options) -> asio::awaitable<std::vector<std::size_t>> {
        MjpegClientStream stream{hub, hub->register_client("viewer"), options};
        std::vector<std::size_t> sizes;
        hub->publish_mjpeg_frame(make_frame(jpeg_bytes(200), 0));
        if (auto part = co_await stream.next()) sizes.push_back((*part)->size() - 60);
        // Twenty frames, more than the wake-ups a stream keeps, while the connection writes.
        for (std::size_t i = 1; i <= 20; ++i)
          hub->publish_mjpeg_frame(make_frame(jpeg_bytes(200 + i), i));
        if (auto part = co_await stream.next()) sizes.push_back((*part)->size() - 60);
        co_return sizes;
      }(hub, options));
  EXPECT_EQ(got, (std::vector<std::size_t>{200, 220}));  // the latest, not a queue of old ones
}

// --- Through the real server on loopback, with curl as the client.

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

class LiveServer {
 public:
  /// With `loops`, connections are spread over that many single-threaded loops, as in the
  /// process; without, they all run on the server's own io_context.
  explicit LiveServer(std::shared_ptr<FakeControl> control, unsigned loops = 0)
      : control_(std::move(control)), port_(free_port()) {
    std::function<asio::any_io_executor()> connection_executor;
    for (unsigned i = 0; i < loops; ++i) {
      auto& loop = loops_.emplace_back(std::make_unique<Loop>());
      loop->thread = std::thread([io = &loop->io] { io->run(); });
    }
    if (loops > 0)
      connection_executor = [this] {
        return loops_[next_loop_++ % loops_.size()]->io.get_executor();
      };
    Routes routes;
    register_stream_routes(routes, control_);
    auto router =
        Router::build(std::move(routes), {.auth = {sessions_, nullptr, [] { return true; }}});
    session_ = test::run_async(sessions_.create_auth_session("user"))->id;
    config::WebConfig web;
    web.bind_addresses = {"127.0.0.1"};
    web.http_port = port_;
    asio::co_spawn(
        io_,
        run_web_server(io_.get_executor(), web, "/nonexistent", router, stop_.subscribe(),
                       blocking_, connection_executor),
        [this](std::exception_ptr, std::expected<void, std::string>) { finished_ = true; });
    runner_ = std::thread([this] { io_.run(); });
    for (int i = 0; i < 200; ++i) {
      int fd = connect_to(port_);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~LiveServer() {
    stop();
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->thread.join();
    }
    blocking_.shutdown();
  }

  /// Asks the server to stop and waits for every task of its io_context to end.
  std::chrono::steady_clock::duration stop() {
    auto started = std::chrono::steady_clock::now();
    stop_.send_replace(true);
    if (runner_.joinable()) runner_.join();
    return std::chrono::steady_clock::now() - started;
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::string cookie() const { return fmt::format("tessery_session={}", session_); }
  std::uint16_t port() const { return port_; }
  bool finished() const { return finished_; }

  struct Answer {
    std::string headers;
    std::string body;
  };
  /// curl with a time limit; the headers as sent and the body as decoded from its chunks.
  Answer curl(std::string_view path, std::vector<std::string> extra = {}) const {
    test::TempDir dir;
    std::vector<std::string> args = {"curl",       "-s",
                                     "--max-time", "1",
                                     "-b",         cookie(),
                                     "-D",         (dir / "head").string(),
                                     "-o",         (dir / "body").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    test::run_tool(args);
    auto read = [](const std::filesystem::path& p) {
      std::ifstream in{p, std::ios::binary};
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    return {read(dir / "head"), read(dir / "body")};
  }

 private:
  std::shared_ptr<FakeControl> control_;
  std::uint16_t port_;
  asio::io_context io_;
  utils::BlockingPool blocking_{2};
  auth::SessionStore sessions_{3600};
  utils::WatchSender<bool> stop_{false};
  std::string session_;
  std::atomic<bool> finished_{false};
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_loop_{0};
  std::thread runner_;
};

// JPEGs of growing size, published every 20 ms until the object goes.
class Publisher {
 public:
  explicit Publisher(std::shared_ptr<stream::MjpegStreamHandler> hub)
      : thread_([hub](std::stop_token stop) {
          for (std::uint8_t i = 0; !stop.stop_requested(); ++i) {
            hub->publish_mjpeg_frame(make_frame(jpeg_bytes(1000 + i, i), i));
            std::this_thread::sleep_for(20ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

std::vector<std::string> header_names(const std::string& head) {
  std::vector<std::string> names;
  std::istringstream in{head};
  std::string line;
  std::getline(in, line);  // status line
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon != std::string::npos) names.push_back(line.substr(0, colon));
  }
  return names;
}

// Parses a decoded stream body back into its parts' JPEGs, checking the framing of each; a part
// cut off at the end (the client's time limit) is left out.
std::vector<std::string_view> whole_parts(const std::string& body) {
  std::vector<std::string_view> jpegs;
  std::size_t at = 0;
  while (at < body.size()) {
    std::string_view rest{body.data() + at, body.size() - at};
    constexpr std::string_view kHead = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    if (rest.size() < kHead.size()) break;
    EXPECT_TRUE(rest.starts_with(kHead)) << at;
    auto line_end = rest.find("\r\n\r\n");
    if (!rest.starts_with(kHead) || line_end == std::string::npos) break;
    std::size_t length =
        std::stoul(std::string{rest.substr(kHead.size(), line_end - kHead.size())});
    std::size_t jpeg_at = line_end + 4;
    if (jpeg_at + length + 2 > rest.size()) break;
    auto jpeg = rest.substr(jpeg_at, length);
    EXPECT_TRUE(jpeg.starts_with("\xFF\xD8") && jpeg.ends_with("\xFF\xD9")) << at;
    EXPECT_EQ(rest.substr(jpeg_at + length, 2), "\r\n") << at;
    jpegs.push_back(jpeg);
    at += jpeg_at + length + 2;
  }
  return jpegs;
}

TEST(MjpegHttp, StreamsMultipartPartsAndUnregistersOnDisconnect) {
  auto control = std::make_shared<FakeControl>();
  LiveServer server{control};
  Publisher publisher{control->hub};
  auto answer = server.curl("/api/stream?client_id=tab-1");

  EXPECT_TRUE(answer.headers.starts_with("HTTP/1.1 200")) << answer.headers;
  auto names = header_names(answer.headers);
  std::vector<std::string> expected = {"Content-Type", "Cache-Control", "Pragma", "Expires",
                                       "Connection"};
  ASSERT_GE(names.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), expected);
  EXPECT_NE(answer.headers.find("Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"),
            std::string::npos);
  EXPECT_NE(answer.headers.find("Cache-Control: no-cache, no-store, must-revalidate\r\n"),
            std::string::npos);
  EXPECT_NE(answer.headers.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_NE(answer.headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(control->starts, 1);

  EXPECT_GE(whole_parts(answer.body).size(), 10u);

  // curl went away at its time limit: the client is unregistered once its body is dropped.
  for (int i = 0; i < 100 && control->hub->client_count() > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(control->hub->client_count(), 0u);
}

// While the device is away its recovery owns it: a viewer starts no capture that could only
// fail, gets no frame of before the loss, and its stream ends at once (no 5xx to log).
TEST(MjpegHttp, DuringADeviceLossAViewerStartsNothingAndItsStreamEnds) {
  auto control = std::make_shared<FakeControl>();
  LiveServer server{control};
  control->hub->set_online(true);
  control->hub->publish_mjpeg_frame(make_frame(jpeg_bytes(300), 1));
  control->hub->set_online(false);
  for (auto state : {video::StreamerState::DeviceLost, video::StreamerState::Recovering}) {
    control->state = state;
    auto answer = server.curl("/api/stream?client_id=tab-1");
    EXPECT_TRUE(answer.headers.starts_with("HTTP/1.1 200")) << answer.headers;
    EXPECT_TRUE(whole_parts(answer.body).empty()) << answer.body.size();
  }
  EXPECT_EQ(control->starts, 0);
  for (int i = 0; i < 100 && control->hub->client_count() > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(control->hub->client_count(), 0u);
}

TEST(MjpegHttp, RefusalsAreJson503s) {
  auto control = std::make_shared<FakeControl>();
  LiveServer server{control};
  struct Case {
    const char* name;
    std::function<void()> set_up;
    const char* body;
  };
  const Case cases[] = {
      {"WebRTC mode", [&] { control->mjpeg = false; },
       R"({"error":"MJPEG mode not active. Current mode is WebRTC."})"},
      {"configuration change",
       [&] {
         control->mjpeg = true;
         control->changing = true;
       },
       R"({"error":"Video configuration is being changed. Please retry shortly."})"},
      {"failed start",
       [&] {
         control->changing = false;
         control->start_error = AppError::video("No video device configured");
       },
       R"({"error":"Failed to auto-start stream: Video error: No video device configured"})"},
  };
  for (const auto& c : cases) {
    c.set_up();
    for (auto path : {"/api/stream", "/api/stream/mjpeg"}) {
      auto answer = server.curl(path);
      EXPECT_TRUE(answer.headers.starts_with("HTTP/1.1 503")) << c.name;
      EXPECT_NE(answer.headers.find("content-type: application/json"), std::string::npos)
          << answer.headers;
      EXPECT_EQ(answer.body, c.body) << c.name;
    }
  }
  EXPECT_EQ(control->hub->client_count(), 0u);

  // Without a session the stream is not served at all.
  auto refused = test::run_tool(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", server.url("/api/stream")});
  EXPECT_EQ(refused.output, "401");
}

TEST(MjpegHttp, SnapshotAndStartStop) {
  auto control = std::make_shared<FakeControl>();
  LiveServer server{control};
  auto none = server.curl("/api/snapshot");
  EXPECT_TRUE(none.headers.starts_with("HTTP/1.1 503"));
  EXPECT_EQ(none.body, "No frame available");

  auto jpeg = jpeg_bytes(4000, 0x17);
  control->mjpeg = false;  // the snapshot does not look at the mode
  control->hub->publish_mjpeg_frame(make_frame(jpeg));
  // The hub still holds the frame once capture has ended; it is not a picture of now.
  for (auto ended : {video::StreamerState::Ready, video::StreamerState::NoSignal,
                     video::StreamerState::DeviceLost}) {
    control->state = ended;
    auto stale = server.curl("/api/snapshot");
    EXPECT_TRUE(stale.headers.starts_with("HTTP/1.1 503")) << stale.headers;
    EXPECT_EQ(stale.body, "No frame available");
  }
  control->state = video::StreamerState::Streaming;
  auto snapshot = server.curl("/api/snapshot");
  EXPECT_TRUE(snapshot.headers.starts_with("HTTP/1.1 200"));
  EXPECT_NE(snapshot.headers.find("Content-Type: image/jpeg\r\n"), std::string::npos);
  EXPECT_NE(snapshot.headers.find("Cache-Control: no-cache\r\n"), std::string::npos);
  ASSERT_EQ(snapshot.body.size(), jpeg.size());
  EXPECT_EQ(std::memcmp(snapshot.body.data(), jpeg.data(), jpeg.size()), 0);
  EXPECT_EQ(control->starts, 0);

  auto started = server.curl("/api/stream/start", {"-X", "POST"});
  EXPECT_EQ(started.body, R"({"success":true,"message":"Streaming started"})");
  auto stopped = server.curl("/api/stream/stop", {"-X", "POST"});
  EXPECT_EQ(stopped.body, R"({"success":true,"message":"Streaming stopped"})");
  control->start_error = AppError::video("No video device configured");
  auto failed = server.curl("/api/stream/start", {"-X", "POST"});
  EXPECT_EQ(failed.body,
            R"({"success":false,"message":"Video error: No video device configured"})");
  EXPECT_EQ(control->starts, 2);
  EXPECT_EQ(control->stops, 1);
}

// ffprobe as the client, through its own HTTP reader (chunked transfer), of JPEGs the hub
// encodes from raw frames.
TEST(MjpegHttp, FfprobeReadsTheStream) {
  auto control = std::make_shared<FakeControl>();
  LiveServer server{control};
  std::jthread publisher{[hub = control->hub](std::stop_token stop) {
    for (std::uint8_t i = 0; !stop.stop_requested(); ++i) {
      Bytes yuyv(320 * 240 * 2);
      for (std::size_t p = 0; p < yuyv.size(); ++p)
        yuyv[p] = std::byte(static_cast<std::uint8_t>(p / 640 + i));
      hub->publish_mjpeg_frame(make_frame(std::move(yuyv), i, video::PixelFormat::Yuyv, 320, 240));
      std::this_thread::sleep_for(20ms);
    }
  }};
  auto probe = test::run_tool({"timeout", "20", "ffprobe", "-v", "error", "-headers",
                               fmt::format("Cookie: {}\r\n", server.cookie()), "-f", "mpjpeg",
                               "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                               server.url("/api/stream?client_id=ffprobe")});
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_EQ(probe.output, "mjpeg,320,240\n");
}

// An open stream must not hold the server (and so the process) back when it stops.
TEST(MjpegHttp, AnOpenStreamEndsWhenTheServerStops) {
  auto control = std::make_shared<FakeControl>();
  LiveServer server{control};
  Publisher publisher{control->hub};
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  auto request =
      fmt::format("GET /api/stream HTTP/1.1\r\nHost: x\r\nCookie: {}\r\n\r\n", server.cookie());
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buffer[4096];
  ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(control->hub->client_count(), 1u);

  auto took = server.stop();
  EXPECT_TRUE(server.finished());
  EXPECT_LT(took, 4s);
  EXPECT_EQ(control->hub->client_count(), 0u);
  // The connection is closed: reads reach its end.
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);
  ::close(fd);
}

// An HTTP/1.0 client gets the stream until the connection closes, without chunks.
TEST(MjpegHttp, Http10StreamsUntilClose) {
  auto control = std::make_shared<FakeControl>();
  LiveServer server{control};
  Publisher publisher{control->hub};
  auto answer = server.curl("/api/stream", {"--http1.0"});
  EXPECT_TRUE(answer.headers.starts_with("HTTP/1.0 200")) << answer.headers;
  EXPECT_EQ(answer.headers.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(answer.headers.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(answer.body.starts_with("--frame\r\nContent-Type: image/jpeg\r\n"));
}

// A JPEG whose every byte depends on its place and on `seed` (kept in its third byte), so that a
// byte lost, repeated or moved shows.
Bytes patterned_jpeg(std::size_t size, std::uint8_t seed) {
  auto bytes = jpeg_bytes(size);
  bytes[2] = std::byte{seed};
  for (std::size_t i = 3; i + 2 < size; ++i)
    bytes[i] = std::byte(static_cast<std::uint8_t>(i * 7 + seed));
  return bytes;
}

// Parts far larger than the socket takes at once, to a client reading slowly: each part is
// written in several steps and still arrives whole, in order and chunk-framed (curl decodes the
// chunks and fails on a broken one).
TEST(MjpegHttp, ASlowViewerGetsWholePartsWrittenInSteps) {
  auto control = std::make_shared<FakeControl>();
  LiveServer server{control, 2};
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  std::jthread publisher{[hub = control->hub](std::stop_token stop) {
    for (std::uint8_t i = 0; !stop.stop_requested(); ++i) {
      hub->publish_mjpeg_frame(make_frame(patterned_jpeg(kSize + i, i), i));
      std::this_thread::sleep_for(20ms);
    }
  }};
  auto answer = server.curl("/api/stream", {"--max-time", "3", "--limit-rate", "4M"});
  auto jpegs = whole_parts(answer.body);
  ASSERT_GE(jpegs.size(), 2u) << answer.body.size();
  for (auto jpeg : jpegs) {
    auto seed = static_cast<std::uint8_t>(jpeg[2]);
    ASSERT_EQ(jpeg.size(), kSize + seed);
    auto expected = patterned_jpeg(kSize + seed, seed);
    EXPECT_EQ(std::memcmp(jpeg.data(), expected.data(), expected.size()), 0) << int{seed};
  }
}

// Reads until `marker` has arrived `count` times in all (counted across reads); false on the end
// of the connection or the 3 s receive limit.
bool read_until(int fd, std::string& seen, std::string_view marker, std::size_t count) {
  char buffer[16 * 1024];
  auto occurrences = [&] {
    std::size_t n = 0;
    for (auto at = seen.find(marker); at != std::string::npos; at = seen.find(marker, at + 1)) ++n;
    return n;
  };
  while (occurrences() < count) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

int open_stream(const LiveServer& server) {
  int fd = connect_to(server.port());
  if (fd < 0) return fd;
  auto request =
      fmt::format("GET /api/stream HTTP/1.1\r\nHost: x\r\nCookie: {}\r\n\r\n", server.cookie());
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Viewers accepted on different loops are all written from one: each still gets its frames, and
// a stream that ends hands its connection back, which then answers the next request.
TEST(MjpegHttp, ViewersOnSeveralLoopsStreamAndKeepTheirConnections) {
  auto control = std::make_shared<FakeControl>();
  LiveServer server{control, 3};
  auto publisher = std::make_unique<Publisher>(control->hub);
  std::vector<int> fds;
  std::vector<std::string> seen(5);
  for (std::size_t i = 0; i < seen.size(); ++i) fds.push_back(open_stream(server));
  for (std::size_t i = 0; i < fds.size(); ++i) {
    ASSERT_GE(fds[i], 0);
    EXPECT_TRUE(read_until(fds[i], seen[i], "--frame\r\n", 5)) << i << ": " << seen[i].size();
  }
  EXPECT_EQ(control->hub->client_count(), fds.size());

  publisher.reset();
  control->hub->disconnect_all_mjpeg_clients();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    EXPECT_TRUE(read_until(fds[i], seen[i], "\r\n0\r\n\r\n", 1)) << i;  // the last chunk
    seen[i].clear();
    auto again =
        fmt::format("GET /api/snapshot HTTP/1.1\r\nHost: x\r\nCookie: {}\r\n\r\n", server.cookie());
    ::send(fds[i], again.data(), again.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(read_until(fds[i], seen[i], "\r\n\r\n", 1)) << i;
    EXPECT_TRUE(seen[i].starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << seen[i];
    ::close(fds[i]);
  }
}

// Stopping the server ends streams that run on another loop than their connection's.
TEST(MjpegHttp, StreamsOnSeveralLoopsEndWhenTheServerStops) {
  auto control = std::make_shared<FakeControl>();
  LiveServer server{control, 3};
  Publisher publisher{control->hub};
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) fds.push_back(open_stream(server));
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    std::string seen;
    ASSERT_TRUE(read_until(fd, seen, "--frame\r\n", 2));
  }
  auto took = server.stop();
  EXPECT_TRUE(server.finished());
  EXPECT_LT(took, 4s);
  EXPECT_EQ(control->hub->client_count(), 0u);
  for (int fd : fds) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace tessery::web::handlers
