#pragma once

#include "config/sections.hpp"
#include "error.hpp"
#include "rustdesk/connection_manager.hpp"
#include "rustdesk/mediator.hpp"
#include "rustdesk/roads.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/semaphore.hpp"
#include "utils/task_group.hpp"
#include "utils/watch.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

/// The appliance's RustDesk presence: registration through the mediator, the direct listeners
/// and the roads that bring clients' streams to the peer sessions.
namespace tessery::rustdesk {

struct ServiceStatus {
  enum class Kind { stopped, starting, running, error };
  Kind kind = Kind::stopped;
  std::string message;
  std::string text() const;
};

struct RustDeskEnv {
  asio::any_io_executor executor;
  utils::BlockingPool* blocking = nullptr;
  PeerServices services;
  std::uint16_t listen_port = 21118;
  /// The direct listeners follow the web server's addresses; none: every address.
  std::vector<asio::ip::address> listen_addresses;
  LocalAddressSources local_sources;
  MediatorTiming timing;
  RoadTimeouts timeouts;
  ConnectionLimits limits;
};

class RustDeskService : public std::enable_shared_from_this<RustDeskService> {
 public:
  static std::shared_ptr<RustDeskService> create(config::RustDeskConfig config, RustDeskEnv env);
  ~RustDeskService();

  /// Disabled or already running: success with a log line only. A section that lacks what a
  /// run needs (ID server, device ID, password) is refused with the reason.
  asio::awaitable<Result<void>> start();
  /// Ends the listeners, the mediator and every peer connection.
  asio::awaitable<void> stop();

  ServiceStatus status() const;
  /// None without a mediator.
  std::optional<RendezvousStatus> rendezvous_status() const;
  std::uint16_t listen_port() const;
  config::RustDeskConfig config() const;
  /// The section the next start runs with; sessions made from now on check its password.
  void set_config(config::RustDeskConfig config);
  /// Held by whoever stops, starts or reconfigures the service, so those steps never overlap.
  utils::AsyncMutex& apply_mutex() { return apply_mutex_; }
  /// Writes the keys and uuid of the current run into `config` where they differ.
  bool sync_keys(config::RustDeskConfig& config) const;
  std::shared_ptr<ConnectionManager> connections() const { return connections_; }
  /// A copy of the relay key's bytes; empty when none is set.
  std::string read_relay_key() const;

 private:
  RustDeskService(config::RustDeskConfig config, RustDeskEnv env);
  void set_status(ServiceStatus::Kind kind, std::string message = {});
  void install_callbacks(RendezvousMediator& mediator);

  const RustDeskEnv env_;
  mutable std::mutex mutex_;
  config::RustDeskConfig config_;
  ServiceStatus status_;
  std::shared_ptr<RendezvousMediator> mediator_;
  std::uint16_t listen_port_;
  std::shared_ptr<ConnectionManager> connections_;
  std::unique_ptr<utils::WatchSender<bool>> shutdown_;
  utils::TaskGroup tasks_;  // mediator and accept loops
  utils::TaskGroup roads_;  // punch-hole, relay and intranet requests
  utils::AsyncMutex apply_mutex_;
};

}  // namespace tessery::rustdesk
