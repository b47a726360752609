#include "rtsp/service.hpp"

#include "rtsp/session.hpp"
#include "utils/cloexec.hpp"
#include "utils/json_writer.hpp"
#include "utils/log.hpp"
#include "utils/net.hpp"
#include "utils/throttle.hpp"
#include "video/stream_manager/stream_manager.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

namespace tessery::rtsp {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::rtsp");
  return *logger;
}

std::string endpoint_text(const tcp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

class StreamManagerSource final : public RtspVideoSource {
 public:
  explicit StreamManagerSource(std::shared_ptr<video::VideoStreamManager> m)
      : manager_(std::move(m)) {}

  asio::awaitable<Result<>> set_codec(config::RtspCodec codec) override {
    co_return co_await video::set_stream_codec(manager_, codec == config::RtspCodec::h264
                                                             ? video::codec::VideoCodecType::h264
                                                             : video::codec::VideoCodecType::h265);
  }
  asio::awaitable<std::optional<video::pipeline::FrameReceiver>> subscribe() override {
    co_return co_await video::subscribe_encoded_frames(manager_);
  }
  asio::awaitable<Result<>> request_keyframe() override {
    co_return co_await video::request_stream_keyframe(manager_);
  }

 private:
  std::shared_ptr<video::VideoStreamManager> manager_;
};

// Close-on-exec from the start, as every descriptor of this process.
Result<tcp::acceptor> bind_listener(asio::any_io_executor executor, const tcp::endpoint& address) {
  auto error = [] { return fail(AppError::io(std::error_code(errno, std::system_category()))); };
  bool v6 = address.address().is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return error();
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0 ||
      ::listen(fd, 128) != 0) {
    auto failed = error();
    ::close(fd);
    return failed;
  }
  tcp::acceptor acceptor{executor};
  boost::system::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(AppError::io(std::error_code(ec)));
  }
  return acceptor;
}

std::string io_text(const AppError& e) {
  if (auto* ec = e.io_error()) return ec->message();
  return e.message();
}

// Gives the connection's place back however its task ends, cancelled included.
class Place {
 public:
  Place(std::shared_ptr<RtspShared> shared, std::shared_ptr<ClientRegistry::Entry> entry)
      : shared_(std::move(shared)), entry_(std::move(entry)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { shared_->clients.remove(*entry_); }

 private:
  std::shared_ptr<RtspShared> shared_;
  std::shared_ptr<ClientRegistry::Entry> entry_;
};

asio::awaitable<void> run_client(tcp::socket socket, std::shared_ptr<ClientRegistry::Entry> entry,
                                 std::shared_ptr<RtspShared> shared) {
  Place place{shared, entry};
  auto ended = co_await handle_rtsp_connection(std::move(socket), entry, shared);
  if (!ended)
    log().warn("RTSP client {} ended with error: {}", endpoint_text(entry->peer()),
               ended.error().message());
}

}  // namespace

std::shared_ptr<RtspVideoSource> stream_manager_source(
    std::shared_ptr<video::VideoStreamManager> manager) {
  return std::make_shared<StreamManagerSource>(std::move(manager));
}

std::string RtspServiceStatus::text() const {
  switch (kind) {
    case Kind::stopped:
      return "stopped";
    case Kind::starting:
      return "starting";
    case Kind::running:
      return "running";
    case Kind::error:
      return fmt::format("error: {}", error);
  }
  return "stopped";
}

config::RtspConfig RtspShared::config_copy() const {
  std::shared_lock lock{config_mutex};
  return config;
}

std::shared_ptr<RtspService> RtspService::create(config::RtspConfig config, RtspServiceEnv env) {
  auto shared = std::make_shared<RtspShared>();
  shared->env = std::move(env);
  shared->config = std::move(config);
  return std::shared_ptr<RtspService>(new RtspService(std::move(shared)));
}

RtspService::~RtspService() {
  server_.cancel();
  clients_.cancel();
}

RtspServiceStatus RtspService::status() const {
  std::lock_guard lock{mutex_};
  return status_;
}

void RtspService::set_status(RtspServiceStatus::Kind kind, std::string error) {
  std::lock_guard lock{mutex_};
  status_ = {kind, std::move(error)};
  if (kind != RtspServiceStatus::Kind::running) port_.reset();
}

void RtspService::update_config(config::RtspConfig config) {
  std::unique_lock lock{shared_->config_mutex};
  shared_->config = std::move(config);
}

std::optional<std::uint16_t> RtspService::listen_port() const {
  std::lock_guard lock{mutex_};
  return port_;
}

asio::awaitable<Result<>> RtspService::start() {
  auto config = shared_->config_copy();
  if (!config.enabled) {
    set_status(RtspServiceStatus::Kind::stopped);
    co_return Result<>{};
  }
  if (status().kind == RtspServiceStatus::Kind::running) co_return Result<>{};
  set_status(RtspServiceStatus::Kind::starting);

  auto& video = *shared_->env.video;
  auto codec = co_await video.set_codec(config.codec);
  if (!codec) {
    auto text = fmt::format("failed to set codec before RTSP start: {}", codec.error().message());
    set_status(RtspServiceStatus::Kind::error, text);
    co_return fail(AppError::video(text));
  }
  auto key = co_await video.request_keyframe();
  if (!key) log().debug("Failed to request keyframe on RTSP start: {}", key.error().message());

  // A failed address or bind is shown as the service's error, never as a start under way.
  boost::system::error_code ec;
  auto address = asio::ip::make_address(config.bind, ec);
  if (ec) {
    auto text = fmt::format("Invalid RTSP bind address: {}", ec.message());
    set_status(RtspServiceStatus::Kind::error, text);
    co_return fail(AppError::bad_request(text));
  }
  auto acceptor = bind_listener(shared_->env.executor, tcp::endpoint{address, config.port});
  if (!acceptor) {
    auto text = fmt::format("RTSP bind failed: {}", io_text(acceptor.error()));
    set_status(RtspServiceStatus::Kind::error, text);
    co_return fail(AppError::io(text));
  }
  auto local = acceptor->local_endpoint(ec);
  set_status(RtspServiceStatus::Kind::running);
  {
    std::lock_guard lock{mutex_};
    port_ = ec ? config.port : local.port();
  }
  server_.spawn(shared_->env.executor, accept_loop(shared_from_this(), std::move(*acceptor)),
                "rtsp-accept");
  co_return Result<>{};
}

asio::awaitable<void> RtspService::accept_loop(std::shared_ptr<RtspService> self,
                                               tcp::acceptor acceptor) {
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  log().info("RTSP service listening on {}", endpoint_text(local));
  // The listener is the service's only reference it keeps alive; clients hold the shared state.
  auto shared = self->shared_;
  std::weak_ptr<RtspService> weak = self;
  auto max_clients = std::min(shared->env.max_clients, utils::connection_limit());
  const utils::ConnectionBounds bounds{max_clients, shared->env.max_clients_per_address};
  self.reset();
  utils::LogThrottler throttle{std::chrono::seconds(10)};
  asio::steady_timer pause{shared->env.executor};
  while (true) {
    auto service = weak.lock();
    if (!service) break;
    service.reset();
    if (!shared->clients.has_room(max_clients)) {
      // Every place is held by a player: new connections wait in the listen queue until one
      // ends.
      if (throttle.should_log("limit"))
        log().warn("RTSP connection limit reached ({} open); new connections wait", max_clients);
      pause.expires_after(std::chrono::milliseconds(100));
      auto [ec] = co_await pause.async_wait(utils::use_tuple);
      if (ec) break;
      continue;
    }
    auto [error, socket] = co_await utils::accept_cloexec(acceptor);
    if (error == asio::error::operation_aborted || co_await utils::cancelled()) break;
    if (error) {
      // Out of descriptors, most likely: retrying at once would only spin.
      if (throttle.should_log("accept")) log().warn("RTSP accept failed: {}", error.message());
      pause.expires_after(std::chrono::milliseconds(100));
      auto [ec] = co_await pause.async_wait(utils::use_tuple);
      if (ec) break;
      continue;
    }
    auto peer = socket.remote_endpoint(ec);
    if (ec) continue;
    std::optional<ClientRegistry::Admitted> admitted;
    utils::Admission counts;
    bool stopping = false;
    while (!(admitted = shared->clients.admit(shared->env.executor, peer, bounds,
                                              shared->env.fair_time, &counts))) {
      // A source at its own bound competes only with itself.
      if (counts.from_address >= bounds.per_address) break;
      // A source that holds places already is refused at once: waiting for it would stall the
      // listen queue behind a crowd that reconnects as fast as it is refused, newcomers in it. One
      // holding none waits: every place plays or signed in, or each of the others was opened
      // moments ago by a source holding one of them (64 sources or more). Those give way within
      // the fair time, and the listen queue keeps the newcomers in the order they came.
      if (counts.closable > 0 && counts.from_address > 0) break;
      if (throttle.should_log("limit"))
        log().warn("RTSP connection limit reached ({} open); new connections wait", max_clients);
      pause.expires_after(std::chrono::milliseconds(100));
      auto [ec] = co_await pause.async_wait(utils::use_tuple);
      if (ec) {
        stopping = true;
        break;
      }
    }
    if (stopping) break;
    if (!admitted) {
      if (counts.from_address >= bounds.per_address) {
        if (throttle.should_log("refused"))
          log().warn("RTSP connection from {} refused: its {} connections play or signed in",
                     endpoint_text(peer), counts.from_address);
      } else if (throttle.should_log("starting")) {
        log().warn(
            "RTSP connection from {} refused: all {} places are taken, by players, signed-in "
            "connections or ones still starting from sources holding no more than its {}",
            endpoint_text(peer), counts.open, counts.from_address);
      }
      socket.close(ec);
      continue;
    }
    if (admitted->closed && throttle.should_log("room"))
      log().info("RTSP client {} closed to make room for {}: it was not playing",
                 endpoint_text(*admitted->closed), endpoint_text(peer));
    service = weak.lock();
    if (!service) {
      shared->clients.remove(*admitted->entry);
      break;
    }
    service->clients_.spawn(shared->env.executor,
                            run_client(std::move(socket), std::move(admitted->entry), shared),
                            "rtsp-client");
  }
  log().info("RTSP service shutdown signal received");
}

asio::awaitable<void> RtspService::stop() {
  server_.cancel();
  clients_.cancel();
  co_await server_.wait(std::chrono::seconds(5));
  co_await clients_.wait(std::chrono::seconds(5));
  {
    std::lock_guard lock{shared_->active_mutex};
    shared_->active_client.reset();
  }
  set_status(RtspServiceStatus::Kind::stopped);
}

std::string rtsp_config_view(const config::RtspConfig& c) {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object();
  w.key("enabled").value(c.enabled);
  w.key("bind").value(c.bind);
  w.key("port").value(c.port);
  w.key("path").value(c.path);
  w.key("allow_one_client").value(c.allow_one_client);
  w.key("codec").value(config::to_text(c.codec));
  w.key("username").value(c.username);
  // Never sent back: the status and settings answers reach every signed-in user.
  w.key("password").null();
  w.end_object();
  return out;
}

std::string build_rtsp_status_response(const config::RtspConfig& config,
                                       const RtspServiceStatus& status) {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object();
  w.key("config").raw(rtsp_config_view(config));
  w.key("service_status").value(status.text());
  w.end_object();
  return out;
}

std::shared_ptr<RtspService> make_rtsp(const config::RtspConfig& config,
                                       const RtspServiceEnv& env) {
  if (!config.enabled) {
    log().info("RTSP disabled in configuration");
    return nullptr;
  }
  log().info("Initializing RTSP service: rtsp://{}:{}/{}", config.bind, config.port, config.path);
  return RtspService::create(config, env);
}

asio::awaitable<void> start_rtsp(std::shared_ptr<RtspSlot> slot,
                                 std::shared_ptr<RtspService> service) {
  if (!service) co_return;
  auto started = co_await service->start();
  if (started)
    log().info("RTSP service started");
  else
    log().error("Failed to start RTSP service: {}", started.error().message());
  auto held = co_await slot->service.write();
  *held = std::move(service);
}

asio::awaitable<void> stop_rtsp(std::shared_ptr<RtspSlot> slot) {
  if (!slot) co_return;
  std::shared_ptr<RtspService> service;
  {
    auto held = co_await slot->service.write();
    service = std::move(*held);
  }
  if (!service) co_return;
  co_await service->stop();
  log().info("RTSP service stopped");
}

}  // namespace tessery::rtsp
