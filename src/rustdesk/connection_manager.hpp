#pragma once

#include "config/sections.hpp"
#include "error.hpp"
#include "rustdesk/address.hpp"
#include "rustdesk/frame_codec.hpp"
#include "rustdesk/identity.hpp"
#include "rustdesk/peer_session.hpp"
#include "utils/log.hpp"
#include "utils/task_group.hpp"
#include "utils/throttle.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tessery::hid {
class HidController;
}
namespace tessery::video {
class VideoStreamManager;
}
namespace tessery::audio {
class AudioSource;
}
namespace tessery::auth {
class LoginGuard;
}
namespace tessery::utils {
class BlockingPool;
}

namespace tessery::rustdesk {

/// What a peer session may drive; set by the service start.
struct PeerServices {
  std::shared_ptr<hid::HidController> hid;
  std::shared_ptr<video::VideoStreamManager> video;
  std::shared_ptr<audio::AudioSource> audio;
  /// For the encoder registry's first look-up, which blocks.
  utils::BlockingPool* blocking = nullptr;
};

struct ConnectionLimits {
  /// A peer that has not tried to log in by then is closed.
  std::chrono::steady_clock::duration login_timeout = std::chrono::seconds(30);
  /// A peer that has not logged in by then is closed, whatever it tried: guessing holds no place
  /// for long.
  std::chrono::steady_clock::duration login_deadline = std::chrono::seconds(60);
  /// A peer opened less than this ago has not had its fair time to log in: it keeps its place
  /// against newcomers unless it failed or (but to its own address) sent nothing.
  std::chrono::steady_clock::duration login_grace = std::chrono::seconds(3);
  /// Largest frame a peer may send before it has logged in.
  std::size_t max_frame_before_login = 4 * 1024 * 1024;
  /// What unfinished frames of peers not logged in may hold in all.
  std::size_t max_unfinished_before_login = 16 * 1024 * 1024;
  /// Connections not logged in, in all and from one address. Past either bound one there makes
  /// room: one whose logins failed first, then one that sent nothing, then one that has had its
  /// time; with none such the new one is refused (see `admit_waiting`).
  std::size_t max_pending = 32;
  std::size_t max_pending_per_address = 4;
  /// Failed logins on one connection before each further attempt waits (doubling, capped).
  unsigned free_login_failures = 1;
  std::chrono::milliseconds first_login_delay{500};
  std::chrono::milliseconds max_login_delay{30'000};
  /// The latency probe's period.
  std::chrono::milliseconds probe_period{1000};
};

/// The peer sessions of one service run: registry, keys and shared handles. Every road hands
/// its established stream to `handle_peer_connection`.
class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  ConnectionManager(config::RustDeskConfig config, ConnectionLimits limits = {},
                    std::shared_ptr<auth::LoginGuard> login_guard = nullptr);
  ~ConnectionManager();

  void set_keys(const BoxKeyPair& box, const SigningKeyPair& signing);
  void set_services(PeerServices services);
  void set_config(config::RustDeskConfig config);
  /// The stored signing pair; generated (with a warning) when the service set none.
  SigningKeyPair get_signing_keypair();

  /// Registers the connection and starts its session task; returns at once with its id. Fails
  /// when too many connections are waiting for their login.
  Result<std::uint32_t> handle_peer_connection(asio::ip::tcp::socket stream, Endpoint peer);

  /// Marks every connection closed and shuts its socket down, which ends its task (the task
  /// closes the socket). Closed is final.
  void mark_connections_closed();
  /// Waits for the session tasks to end after `mark_connections_closed`.
  asio::awaitable<bool> wait_closed(std::chrono::steady_clock::duration timeout);

  std::size_t connection_count() const;
  /// Info for the first line of a kind in a while, debug for the rest: a flood of connections
  /// does not flood the log.
  utils::LogLevel level_of(std::string_view kind, utils::LogLevel level = utils::LogLevel::info);
  std::optional<ConnectionState> connection_state(std::uint32_t id) const;

  struct Entry;
  struct Connection;

 private:
  static asio::awaitable<void> run_peer_connection(std::shared_ptr<ConnectionManager> self,
                                                   std::shared_ptr<Entry> entry,
                                                   std::shared_ptr<asio::ip::tcp::socket> socket,
                                                   Endpoint peer);
  void remove(std::uint32_t id);

  /// False when the connection ends: the peer went while it waited, or it was closed.
  static asio::awaitable<bool> handle_login(std::shared_ptr<Connection> c, std::string password);
  static asio::awaitable<void> start_video(std::shared_ptr<Connection> c);
  static asio::awaitable<void> apply_options(std::shared_ptr<Connection> c, OptionsChange change);
  static asio::awaitable<void> switch_codec(std::shared_ptr<Connection> c, PeerCodec requested);

  const ConnectionLimits limits_;
  std::shared_ptr<auth::LoginGuard> login_guard_;
  FrameBudget unfinished_before_login_;
  utils::LogThrottler log_throttle_{std::chrono::seconds(1)};
  mutable std::mutex mutex_;
  config::RustDeskConfig config_;
  std::optional<BoxKeyPair> box_;
  std::optional<SigningKeyPair> signing_;
  PeerServices services_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Entry>> connections_;
  utils::TaskGroup tasks_;
};

}  // namespace tessery::rustdesk
