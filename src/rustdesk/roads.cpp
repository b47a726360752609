#include "rustdesk/roads.hpp"

#include "rustdesk/connection_manager.hpp"
#include "rustdesk/frame_codec.hpp"
#include "rustdesk/messages.hpp"
#include "utils/cloexec.hpp"
#include "utils/log.hpp"
#include "utils/throttle.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessery::rustdesk {
namespace {

using asio::ip::tcp;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::rustdesk");
  return *logger;
}
utils::Logger& punch_log() {
  static auto logger = utils::get_logger("tessery::rustdesk::punch");
  return *logger;
}

AppError io_error(const boost::system::error_code& ec) { return AppError::io(std::error_code(ec)); }

// Connects within `timeout`; the error is the connect's own or `timeout_text`.
asio::awaitable<Result<tcp::socket>> connect_within(tcp::endpoint target,
                                                    std::chrono::milliseconds timeout,
                                                    std::string timeout_text) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, timeout);
  auto event =
      co_await (utils::connect_cloexec(socket, target) || timer.async_wait(utils::use_tuple));
  if (event.index() == 1) co_return fail(AppError::internal(std::move(timeout_text)));
  auto [ec] = std::get<0>(event);
  if (ec) co_return fail(io_error(ec));
  co_return std::move(socket);
}

asio::awaitable<Result<tcp::endpoint>> resolve_first(const std::string& text,
                                                     std::string none_text) {
  auto parts = split_host_port(text);
  if (!parts) co_return fail(AppError::internal(std::move(none_text)));
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(parts->first, parts->second, utils::use_tuple);
  if (ec) co_return fail(io_error(ec));
  if (results.empty()) co_return fail(AppError::internal(std::move(none_text)));
  co_return results.begin()->endpoint();
}

asio::awaitable<Result<void>> send_rendezvous(tcp::socket& socket,
                                              const RendezvousMessage& message) {
  auto bytes = encode_message(message);
  if (!bytes)
    co_return fail(AppError::internal(fmt::format("Failed to encode: {}", bytes.error())));
  auto ec = co_await write_frame(socket, *bytes);
  if (ec) co_return fail(AppError::io(ec));
  co_return Result<void>{};
}

// Resolving and trying every address, bounded as a whole by the caller.
asio::awaitable<Result<tcp::socket>> connect_any(std::string text) {
  auto parts = split_host_port(text);
  if (!parts) co_return fail(AppError::internal("could not resolve to any address"));
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [ec, results] =
      co_await resolver.async_resolve(parts->first, parts->second, utils::use_tuple);
  if (ec) co_return fail(io_error(ec));
  if (results.empty()) co_return fail(AppError::internal("could not resolve to any address"));
  boost::system::error_code last;
  for (const auto& r : results) {
    tcp::socket socket(executor);
    auto [cec] = co_await utils::connect_cloexec(socket, r.endpoint());
    if (!cec) co_return std::move(socket);
    last = cec;
  }
  co_return fail(io_error(last));
}

}  // namespace

std::string error_text(const AppError& error) {
  if (auto* ec = error.io_error()) return ec->message();
  if (!error.text().empty()) return error.text();
  return error.message();
}

std::expected<tcp::acceptor, std::error_code> create_listener_socket(asio::any_io_executor executor,
                                                                     const Endpoint& address) {
  bool v6 = address.address().is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto failed = [fd] {
    std::error_code ec(errno, std::system_category());
    ::close(fd);
    return std::unexpected(ec);
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed();
  if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return failed();
  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) return failed();
  if (::listen(fd, 4096) != 0) return failed();
  if (::ioctl(fd, FIONBIO, &one) != 0) return failed();
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(std::error_code(ec));
  }
  return acceptor;
}

std::expected<BoundListeners, std::error_code> bind_tcp_listeners(
    asio::any_io_executor executor, std::uint16_t port,
    const std::vector<asio::ip::address>& addresses) {
  bool everywhere =
      addresses.empty() || std::any_of(addresses.begin(), addresses.end(),
                                       [](const auto& a) { return a.is_unspecified(); });
  BoundListeners bound;
  if (!everywhere) {
    for (const auto& address : addresses) {
      auto listener =
          create_listener_socket(executor, Endpoint(address, bound.port ? bound.port : port));
      if (!listener && bound.listeners.empty()) return std::unexpected(listener.error());
      if (!listener) {
        log().warn("RustDesk TCP listener unavailable on {}: {}", address.to_string(),
                   listener.error().message());
        continue;
      }
      if (bound.listeners.empty()) {
        boost::system::error_code ec;
        auto local = listener->local_endpoint(ec);
        if (ec) return std::unexpected(std::error_code(ec));
        bound.port = local.port();
      }
      bound.listeners.push_back(std::move(*listener));
    }
    return bound;
  }
  auto v4 = create_listener_socket(executor, Endpoint(asio::ip::address_v4::any(), port));
  if (!v4) return std::unexpected(v4.error());
  boost::system::error_code ec;
  auto local = v4->local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec));
  bound.port = local.port();
  bound.listeners.push_back(std::move(*v4));
  auto v6 = create_listener_socket(executor, Endpoint(asio::ip::address_v6::any(), bound.port));
  if (v6)
    bound.listeners.push_back(std::move(*v6));
  else
    log().warn("IPv6 listener unavailable on port {}: {}, continuing with IPv4 only", bound.port,
               v6.error().message());
  return bound;
}

asio::awaitable<void> run_direct_listener(tcp::acceptor listener,
                                          utils::WatchReceiver<bool> shutdown,
                                          std::shared_ptr<ConnectionManager> connections) {
  using namespace asio::experimental::awaitable_operators;
  utils::LogThrottler throttle{std::chrono::seconds(10)};
  asio::steady_timer pause{listener.get_executor()};
  while (true) {
    if (shutdown.borrow_and_update()) break;
    auto event = co_await (utils::accept_cloexec(listener) || shutdown.changed());
    auto* accepted = std::get_if<std::tuple<boost::system::error_code, tcp::socket>>(&event);
    if (!accepted) {
      // A change is only ever to true; false means the sender is gone or we were cancelled.
      if (!std::get<bool>(event) || shutdown.borrow()) break;
      continue;
    }
    auto& [ec, socket] = *accepted;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors, most likely: retrying at once would only spin.
      if (throttle.should_log("accept")) log().error("TCP accept error: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      auto [tec] = co_await pause.async_wait(utils::use_tuple);
      if (tec) break;
      continue;
    }
    boost::system::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    log().log(connections->level_of("accepted"), "Accepted direct connection from {}",
              pec ? std::string("?") : endpoint_text(peer));
    auto handed = connections->handle_peer_connection(std::move(socket), peer);
    if (!handed)
      log().log(connections->level_of("refused", utils::LogLevel::err),
                "Failed to handle direct connection from {}: {}", endpoint_text(peer),
                error_text(handed.error()));
  }
  log().info("TCP listener shutting down");
}

asio::awaitable<std::optional<tcp::socket>> connect_direct(Endpoint address,
                                                           std::chrono::milliseconds timeout) {
  punch_log().info("Attempting direct TCP connection to {}", endpoint_text(address));
  auto connected = co_await connect_within(address, timeout, "timed out");
  if (connected) {
    punch_log().info("Direct TCP connection to {} succeeded", endpoint_text(address));
    co_return std::move(*connected);
  }
  if (connected.error().io_error())
    punch_log().debug("Direct TCP connection to {} failed: {}", endpoint_text(address),
                      error_text(connected.error()));
  else
    punch_log().debug("Direct TCP connection to {} timed out", endpoint_text(address));
  co_return std::nullopt;
}

asio::awaitable<void> try_punch_hole(PunchHoleArgs args, std::string relay_key,
                                     std::shared_ptr<ConnectionManager> connections,
                                     RoadTimeouts timeouts) {
  if (args.peer) {
    punch_log().info("Attempting P2P direct connection to {}", endpoint_text(*args.peer));
    auto stream = co_await connect_direct(*args.peer, timeouts.direct);
    if (stream) {
      punch_log().info("P2P direct connection succeeded to {}", endpoint_text(*args.peer));
      auto handed = connections->handle_peer_connection(std::move(*stream), *args.peer);
      if (!handed)
        punch_log().error("Failed to accept P2P connection: {}", error_text(handed.error()));
      co_return;
    }
    punch_log().info("P2P direct connection failed, falling back to relay");
  }
  RelayArgs relay{args.rendezvous_server, args.relay_server, args.uuid, args.socket_addr,
                  args.device_id};
  auto result =
      co_await handle_relay_request(std::move(relay), std::move(relay_key), connections, timeouts);
  if (!result) punch_log().error("Failed to handle relay request: {}", error_text(result.error()));
}

asio::awaitable<void> run_relay_request_task(RelayArgs args, std::string relay_key,
                                             std::shared_ptr<ConnectionManager> connections,
                                             RoadTimeouts timeouts) {
  auto result =
      co_await handle_relay_request(std::move(args), std::move(relay_key), connections, timeouts);
  if (!result) log().error("Failed to handle relay request: {}", error_text(result.error()));
}

asio::awaitable<Result<void>> handle_relay_request(RelayArgs args, std::string relay_key,
                                                   std::shared_ptr<ConnectionManager> connections,
                                                   RoadTimeouts timeouts) {
  log().info("Handling relay request: rendezvous={}, relay={}, uuid={}", args.rendezvous_server,
             args.relay_server, args.uuid);
  auto rendezvous = co_await resolve_first(
      args.rendezvous_server,
      fmt::format("Failed to resolve rendezvous server: {}", args.rendezvous_server));
  if (!rendezvous) co_return std::unexpected(rendezvous.error());
  {
    auto stream =
        co_await connect_within(*rendezvous, timeouts.rendezvous, "Rendezvous connection timeout");
    if (!stream) co_return std::unexpected(stream.error());
    log().debug("Connected to rendezvous server at {}", endpoint_text(*rendezvous));
    auto response =
        build_relay_response(args.uuid, args.socket_addr, args.relay_server, args.device_id);
    auto sent = co_await send_rendezvous(*stream, response);
    if (!sent) co_return sent;
    log().debug("Sent RelayResponse to rendezvous server for uuid={}", args.uuid);
  }  // the rendezvous stream closes here, before the relay is contacted
  auto relay = co_await resolve_first(
      args.relay_server, fmt::format("Failed to resolve relay server: {}", args.relay_server));
  if (!relay) co_return std::unexpected(relay.error());
  auto stream = co_await connect_within(*relay, timeouts.relay, "Relay connection timeout");
  if (!stream) co_return std::unexpected(stream.error());
  log().info("Connected to relay server at {}", endpoint_text(*relay));
  auto request = build_request_relay(args.uuid, relay_key, args.socket_addr);
  auto sent = co_await send_rendezvous(*stream, request);
  if (!sent) co_return sent;
  log().debug("Sent RequestRelay to relay server for uuid={}", args.uuid);
  auto peer = decode_peer_address(args.socket_addr).value_or(*relay);
  auto handed = connections->handle_peer_connection(std::move(*stream), peer);
  if (!handed) co_return std::unexpected(handed.error());
  log().info("Relay connection established for uuid={}, peer={}", args.uuid, endpoint_text(peer));
  co_return Result<void>{};
}

asio::awaitable<void> handle_intranet_request(IntranetArgs args,
                                              std::shared_ptr<ConnectionManager> connections,
                                              RoadTimeouts timeouts) {
  using namespace asio::experimental::awaitable_operators;
  log().info("Handling intranet request: rendezvous={}, local_addr={}, device_id={}",
             args.rendezvous_server, endpoint_text(args.local_addr), args.device_id);
  auto decoded = decode_peer_address(args.socket_addr);
  log().debug("Peer address from FetchLocalAddr: {}",
              decoded ? fmt::format("Some({})", endpoint_text(*decoded)) : std::string("None"));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeouts.intranet);
  auto event = co_await (connect_any(args.rendezvous_server) || timer.async_wait(utils::use_tuple));
  auto* connected = std::get_if<Result<tcp::socket>>(&event);
  if (!connected) {
    log().error("Failed to handle intranet request: Timeout connecting to rendezvous server");
    co_return;
  }
  if (!*connected) {
    log().error("Failed to handle intranet request: {}", error_text(connected->error()));
    co_return;
  }
  auto& stream = **connected;
  log().info("Connected to rendezvous server for intranet: {}", args.rendezvous_server);
  auto message = build_local_addr(args.socket_addr, encode_peer_address(args.local_addr),
                                  args.relay_server, args.device_id);
  auto sent = co_await send_rendezvous(stream, message);
  if (!sent) {
    log().error("Failed to handle intranet request: {}", error_text(sent.error()));
    co_return;
  }
  log().info("Sent LocalAddr to rendezvous server, waiting for peer connection");
  auto peer = decoded ? *decoded
                      : parse_numeric_endpoint(args.rendezvous_server)
                            .value_or(Endpoint(asio::ip::address_v4::any(), 0));
  auto handed = connections->handle_peer_connection(std::move(stream), peer);
  if (!handed) {
    log().error("Failed to handle intranet request: {}", error_text(handed.error()));
    co_return;
  }
  log().info("Intranet connection established via rendezvous server proxy");
}

}  // namespace tessery::rustdesk
