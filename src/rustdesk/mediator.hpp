#pragma once

#include "config/sections.hpp"
#include "error.hpp"
#include "rustdesk/address.hpp"
#include "rustdesk/identity.hpp"
#include "rustdesk/local_address.hpp"
#include "rustdesk/messages.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/log.hpp"
#include "utils/watch.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

/// Keeps the appliance registered with a rendezvous server over UDP and turns the server's
/// connection requests into calls of the service's road callbacks.
namespace tessery::rustdesk {

struct RendezvousStatus {
  enum class Kind { disconnected, connecting, connected, registered, error };
  Kind kind = Kind::disconnected;
  std::string message;
  std::string text() const;
  friend bool operator==(const RendezvousStatus&, const RendezvousStatus&) = default;
};

struct PunchHoleArgs {
  std::optional<Endpoint> peer;
  std::string rendezvous_server;
  std::string relay_server;
  std::string uuid;
  std::string socket_addr;
  std::string device_id;
};
struct RelayArgs {
  std::string rendezvous_server;
  std::string relay_server;
  std::string uuid;
  std::string socket_addr;
  std::string device_id;
};
struct IntranetArgs {
  std::string rendezvous_server;
  std::string socket_addr;
  Endpoint local_addr;
  std::string relay_server;
  std::string device_id;
};

struct MediatorTiming {
  std::chrono::milliseconds tick{300};
  std::chrono::milliseconds retry{5000};
};

class RendezvousMediator : public std::enable_shared_from_this<RendezvousMediator> {
 public:
  /// An absent or malformed uuid in `config` is replaced by a new random one.
  RendezvousMediator(config::RustDeskConfig config, utils::BlockingPool& blocking,
                     LocalAddressSources local_sources = {}, MediatorTiming timing = {});

  BoxKeyPair read_keypair();
  SigningKeyPair load_or_generate_signing_keypair();
  /// A changed port is stored and bumps the registration serial.
  void set_local_port(std::uint16_t port);
  void set_punch_hole_callback(std::function<void(PunchHoleArgs)> callback);
  void set_relay_callback(std::function<void(RelayArgs)> callback);
  void set_intranet_callback(std::function<void(IntranetArgs)> callback);

  RendezvousStatus status() const;
  config::RustDeskConfig config() const;
  bool uuid_generated() const noexcept { return uuid_generated_; }
  std::int32_t serial() const;
  std::int32_t keep_alive_ms() const;

  /// Registers and serves requests until `stop`; a failed run is retried after 5 s.
  asio::awaitable<void> run();
  /// Ends the run (also one that has not begun) and sets the status to disconnected.
  void stop();

 private:
  struct RunState;
  asio::awaitable<Result<void>> start_once();
  asio::awaitable<Result<void>> handle_message(boost::asio::ip::udp::socket& socket,
                                               RendezvousMessage message, RunState& run);
  asio::awaitable<Result<void>> send(boost::asio::ip::udp::socket& socket,
                                     const RendezvousMessage& message);
  asio::awaitable<Result<void>> register_pk(boost::asio::ip::udp::socket& socket);
  void set_status(RendezvousStatus::Kind kind, std::string message = {});
  void bump_serial();
  /// The level of a failed run's lines (this one counted in `failed_runs_`).
  utils::LogLevel failure_level();

  utils::BlockingPool& blocking_;
  const LocalAddressSources local_sources_;
  const MediatorTiming timing_;
  mutable std::mutex mutex_;
  config::RustDeskConfig config_;
  std::optional<BoxKeyPair> box_;
  std::optional<SigningKeyPair> signing_;
  RendezvousStatus status_;
  Uuid uuid_{};
  bool uuid_generated_ = false;
  std::int32_t serial_ = 0;
  bool key_registered_ = false;
  std::int32_t keep_alive_ms_ = 30000;
  std::uint16_t local_port_ = 21118;
  std::function<void(PunchHoleArgs)> on_punch_hole_;
  std::function<void(RelayArgs)> on_relay_;
  std::function<void(IntranetArgs)> on_intranet_;
  utils::WatchSender<bool> stop_{false};
  // Touched by the run task only: failed runs since the server last answered, and when the
  // streak was last reported.
  unsigned failed_runs_ = 0;
  std::optional<std::chrono::steady_clock::time_point> failures_reported_;
};

/// "host:port" split for the resolver; the brackets of an IPv6 literal are removed.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text);

}  // namespace tessery::rustdesk
