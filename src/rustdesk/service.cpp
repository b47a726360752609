#include "rustdesk/service.hpp"

#include "utils/log.hpp"

namespace tessery::rustdesk {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::rustdesk");
  return *logger;
}

// Plain functions, so that the captures are not built inside a coroutine frame.
std::function<void(PunchHoleArgs)> punch_hole_callback(std::weak_ptr<RustDeskService> service,
                                                       utils::TaskGroup& roads,
                                                       asio::any_io_executor executor,
                                                       RoadTimeouts timeouts) {
  return [service, &roads, executor, timeouts](PunchHoleArgs args) {
    auto s = service.lock();
    if (!s) return;
    roads.spawn(executor,
                try_punch_hole(std::move(args), s->read_relay_key(), s->connections(), timeouts),
                "rustdesk-punch-hole");
  };
}

std::function<void(RelayArgs)> relay_callback(std::weak_ptr<RustDeskService> service,
                                              utils::TaskGroup& roads,
                                              asio::any_io_executor executor,
                                              RoadTimeouts timeouts) {
  return [service, &roads, executor, timeouts](RelayArgs args) {
    auto s = service.lock();
    if (!s) return;
    roads.spawn(
        executor,
        run_relay_request_task(std::move(args), s->read_relay_key(), s->connections(), timeouts),
        "rustdesk-relay");
  };
}

std::function<void(IntranetArgs)> intranet_callback(std::shared_ptr<ConnectionManager> connections,
                                                    utils::TaskGroup& roads,
                                                    asio::any_io_executor executor,
                                                    RoadTimeouts timeouts) {
  return [connections, &roads, executor, timeouts](IntranetArgs args) {
    roads.spawn(executor, handle_intranet_request(std::move(args), connections, timeouts),
                "rustdesk-intranet");
  };
}

// What a start needs that the section lacks.
std::optional<std::string_view> missing_setting(const config::RustDeskConfig& config) {
  if (config.rendezvous_server.empty()) return "no ID server is set";
  if (config.device_id.empty()) return "no device ID is set";
  if (config.device_password.empty()) return "no device password is set";
  return std::nullopt;
}

}  // namespace

std::string ServiceStatus::text() const {
  switch (kind) {
    case Kind::stopped:
      return "stopped";
    case Kind::starting:
      return "starting";
    case Kind::running:
      return "running";
    case Kind::error:
      return "error: " + message;
  }
  return {};
}

std::shared_ptr<RustDeskService> RustDeskService::create(config::RustDeskConfig config,
                                                         RustDeskEnv env) {
  return std::shared_ptr<RustDeskService>(new RustDeskService(std::move(config), std::move(env)));
}

RustDeskService::RustDeskService(config::RustDeskConfig config, RustDeskEnv env)
    : env_(std::move(env)),
      config_(config),
      listen_port_(env_.listen_port),
      connections_(std::make_shared<ConnectionManager>(std::move(config), env_.limits)) {}

RustDeskService::~RustDeskService() {
  if (connections_) connections_->mark_connections_closed();
}

void RustDeskService::set_status(ServiceStatus::Kind kind, std::string message) {
  std::lock_guard lock{mutex_};
  status_ = {kind, std::move(message)};
}

ServiceStatus RustDeskService::status() const {
  std::lock_guard lock{mutex_};
  return status_;
}

std::optional<RendezvousStatus> RustDeskService::rendezvous_status() const {
  std::shared_ptr<RendezvousMediator> mediator;
  {
    std::lock_guard lock{mutex_};
    mediator = mediator_;
  }
  if (!mediator) return std::nullopt;
  return mediator->status();
}

std::uint16_t RustDeskService::listen_port() const {
  std::lock_guard lock{mutex_};
  return listen_port_;
}

config::RustDeskConfig RustDeskService::config() const {
  std::lock_guard lock{mutex_};
  return config_;
}

void RustDeskService::set_config(config::RustDeskConfig config) {
  {
    std::lock_guard lock{mutex_};
    config_ = config;
  }
  connections_->set_config(std::move(config));
}

std::string RustDeskService::read_relay_key() const {
  std::lock_guard lock{mutex_};
  return config_.relay_key.value_or("");
}

bool RustDeskService::sync_keys(config::RustDeskConfig& config) const {
  std::shared_ptr<RendezvousMediator> mediator;
  {
    std::lock_guard lock{mutex_};
    mediator = mediator_;
  }
  if (!mediator) return false;
  return sync_rustdesk_keys(config, mediator->read_keypair(),
                            mediator->load_or_generate_signing_keypair(),
                            mediator->config().uuid.value_or(""));
}

void RustDeskService::install_callbacks(RendezvousMediator& mediator) {
  mediator.set_punch_hole_callback(
      punch_hole_callback(weak_from_this(), roads_, env_.executor, env_.timeouts));
  mediator.set_relay_callback(
      relay_callback(weak_from_this(), roads_, env_.executor, env_.timeouts));
  mediator.set_intranet_callback(
      intranet_callback(connections_, roads_, env_.executor, env_.timeouts));
}

asio::awaitable<Result<void>> RustDeskService::start() {
  auto config = this->config();
  if (!config.enabled) {
    log().info("RustDesk service is disabled");
    co_return Result<void>{};
  }
  // A start that cannot run is refused with the reason, so that nobody calls it started.
  if (auto missing = missing_setting(config)) {
    log().warn("RustDesk configuration is incomplete: {}", *missing);
    co_return fail(AppError::config(std::string(*missing)));
  }
  if (status().kind == ServiceStatus::Kind::running) {
    log().warn("RustDesk service is already running");
    co_return Result<void>{};
  }
  set_status(ServiceStatus::Kind::starting);
  log().info("Starting RustDesk service with ID: {} -> {}", config.device_id,
             with_default_rendezvous_port(config.rendezvous_server));
  if (!init_crypto()) {
    auto text = std::string(crypto_error_text(CryptoError::init_failed));
    log().error("Failed to initialize crypto: {}", text);
    set_status(ServiceStatus::Kind::error, text);
    co_return fail(AppError::internal(text));
  }
  auto mediator =
      std::make_shared<RendezvousMediator>(config, *env_.blocking, env_.local_sources, env_.timing);
  connections_->set_config(config);
  connections_->set_keys(mediator->read_keypair(), mediator->load_or_generate_signing_keypair());
  connections_->set_services(env_.services);
  {
    std::lock_guard lock{mutex_};
    mediator_ = mediator;
  }
  auto bound = bind_tcp_listeners(env_.executor, env_.listen_port, env_.listen_addresses);
  if (!bound) {
    log().warn("Failed to bind RustDesk TCP on port {}: {}, falling back to random port",
               env_.listen_port, bound.error().message());
    bound = bind_tcp_listeners(env_.executor, 0, env_.listen_addresses);
  }
  if (!bound) {
    // Shown as the service's error, not as a start that never ends.
    set_status(ServiceStatus::Kind::error, bound.error().message());
    co_return fail(AppError::io(bound.error()));
  }
  {
    std::lock_guard lock{mutex_};
    listen_port_ = bound->port;
  }
  shutdown_ = std::make_unique<utils::WatchSender<bool>>(false);
  for (auto& listener : bound->listeners) {
    boost::system::error_code ec;
    auto local = listener.local_endpoint(ec);
    if (ec) {
      set_status(ServiceStatus::Kind::error, ec.message());
      tasks_.cancel();
      co_return fail(AppError::io(std::error_code(ec)));
    }
    log().info("RustDesk TCP listener started on {}", endpoint_text(local));
    tasks_.spawn(env_.executor,
                 run_direct_listener(std::move(listener), shutdown_->subscribe(), connections_),
                 "rustdesk-listener");
  }
  mediator->set_local_port(bound->port);
  install_callbacks(*mediator);
  tasks_.spawn(env_.executor, mediator->run(), "rustdesk-mediator");
  set_status(ServiceStatus::Kind::running);
  co_return Result<void>{};
}

asio::awaitable<void> RustDeskService::stop() {
  if (status().kind == ServiceStatus::Kind::stopped) co_return;
  log().info("Stopping RustDesk service");
  if (shutdown_) shutdown_->send_replace(true);
  connections_->mark_connections_closed();
  std::shared_ptr<RendezvousMediator> mediator;
  {
    std::lock_guard lock{mutex_};
    mediator = std::exchange(mediator_, nullptr);
  }
  if (mediator) mediator->stop();
  tasks_.cancel();
  roads_.cancel();
  co_await tasks_.wait(std::chrono::seconds(5));
  co_await roads_.wait(std::chrono::seconds(5));
  co_await connections_->wait_closed(std::chrono::seconds(5));
  set_status(ServiceStatus::Kind::stopped);
}

}  // namespace tessery::rustdesk
