#include "rustdesk/connection_manager.hpp"

#include "rustdesk/frame_codec.hpp"
#include "utils/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessery::rustdesk {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::rustdesk::connection");
  return *logger;
}

}  // namespace

/// The registry's view of one connection. `close` runs on the connection's own strand.
struct ConnectionManager::Entry {
  std::uint32_t id = 0;
  std::mutex mutex;
  ConnectionState state = ConnectionState::pending;
  std::optional<asio::any_io_executor> strand;
  std::weak_ptr<asio::ip::tcp::socket> socket;

  ConnectionState get() {
    std::lock_guard lock{mutex};
    return state;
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
    if (!executor) return;  // the task closes the socket itself when it starts and sees Closed
    asio::post(*executor, [weak = socket] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        s->close(ignored);
      }
    });
  }
};

namespace {

// A plain function, so that the capturing handler is not built inside a coroutine frame.
void arm_login_deadline(asio::steady_timer& timer, std::shared_ptr<ConnectionManager::Entry> entry,
                        std::chrono::steady_clock::duration timeout) {
  timer.expires_after(timeout);
  timer.async_wait([entry = std::move(entry)](const boost::system::error_code& ec) {
    if (ec) return;
    if (entry->get() == ConnectionState::active) return;
    log().warn("Connection {} closed: no login within the time limit", entry->id);
    entry->close();
  });
}

}  // namespace

ConnectionManager::ConnectionManager(config::RustDeskConfig config, ConnectionLimits limits)
    : limits_(limits), config_(std::move(config)) {}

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
  {
    std::lock_guard lock{mutex_};
    std::size_t pending = 0;
    for (auto& [id, e] : connections_)
      if (e->get() != ConnectionState::active) ++pending;
    if (pending >= limits_.max_pending)
      return fail(AppError::service_unavailable(
          fmt::format("Too many connections waiting for login ({}), refusing {}", pending,
                      peer.address().to_string())));
    entry->id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    connections_.emplace(entry->id, entry);
  }
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(stream));
  auto executor = socket->get_executor();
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
  {
    std::lock_guard lock{self->mutex_};
    device_id = self->config_.device_id;
    password = self->config_.device_password;
  }
  log().info("New connection from {}",
             fmt::format("{}:{}", peer.address().to_string(), peer.port()));
  if (!entry->set(ConnectionState::handshaking)) {
    self->remove(entry->id);
    co_return;
  }
  PeerSession session(device_id, password, self->get_signing_keypair());
  asio::steady_timer deadline(strand);
  arm_login_deadline(deadline, entry, self->limits_.login_timeout);

  auto signed_id = session.signed_id_frame();
  std::error_code write_error;
  if (!signed_id) {
    log().error("Connection {} error: {}", entry->id, signed_id.error().text());
  } else {
    log().debug("Sending SignedId with device_id={}", device_id);
    write_error = co_await write_frame(*socket, *signed_id);
    if (write_error) log().error("Connection {} error: {}", entry->id, write_error.message());
  }
  Bytes buffer;
  while (signed_id && !write_error) {
    auto limit = session.state() == ConnectionState::active ? kMaxFrameBody
                                                            : self->limits_.max_frame_before_login;
    auto frame = co_await read_frame(*socket, limit);
    if (!frame) {
      if (frame.error() == FrameErrc::early_eof) {
        if (entry->get() == ConnectionState::handshaking)
          log().warn(
              "Connection closed by peer DURING HANDSHAKE - signature verification likely failed "
              "on "
              "client side");
        else
          log().info("Connection closed by peer");
      } else if (entry->get() == ConnectionState::closed) {
        log().info("Connection {} closed", entry->id);
      } else {
        log().error("Read error: {}", frame.error().message());
      }
      break;
    }
    auto answers = session.handle_frame(*frame);
    if (!answers) {
      log().error("Error handling message: {}", answers.error().text());
      break;
    }
    for (auto& body : *answers) {
      write_error = co_await write_framed_message(*socket, body, buffer);
      if (write_error) {
        log().error("Write error: {}", write_error.message());
        break;
      }
    }
  }
  entry->set(ConnectionState::closed);
  deadline.cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
  self->remove(entry->id);
}

}  // namespace tessery::rustdesk
