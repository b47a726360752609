#pragma once

#include "error.hpp"
#include "rustdesk/address.hpp"
#include "rustdesk/mediator.hpp"
#include "utils/watch.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// The four roads by which a client's TCP stream reaches the peer session: punch hole, relay,
/// intranet (through the rendezvous server) and the direct listener.
namespace tessery::rustdesk {

class ConnectionManager;

struct RoadTimeouts {
  std::chrono::milliseconds direct{3000};
  std::chrono::milliseconds rendezvous{10000};
  std::chrono::milliseconds relay{10000};
  std::chrono::milliseconds intranet{5000};
};

/// Address reuse, IPV6_V6ONLY for IPv6, backlog 4096, close-on-exec; the errno on failure.
std::expected<asio::ip::tcp::acceptor, std::error_code> create_listener_socket(
    asio::any_io_executor executor, const Endpoint& address);

struct BoundListeners {
  std::vector<asio::ip::tcp::acceptor> listeners;  // IPv4 first, then IPv6 when available
  std::uint16_t port = 0;
};
/// On `addresses` (the web server's): with none, or with an unspecified one among them, on every
/// IPv4 address and, when available, every IPv6 one; otherwise on exactly those given, the first
/// one choosing the port when it is 0.
std::expected<BoundListeners, std::error_code> bind_tcp_listeners(
    asio::any_io_executor executor, std::uint16_t port,
    const std::vector<asio::ip::address>& addresses = {});

/// Accepts until `shutdown` turns true; each stream is handed to the connection manager.
asio::awaitable<void> run_direct_listener(asio::ip::tcp::acceptor listener,
                                          utils::WatchReceiver<bool> shutdown,
                                          std::shared_ptr<ConnectionManager> connections);

asio::awaitable<std::optional<asio::ip::tcp::socket>> connect_direct(
    Endpoint address, std::chrono::milliseconds timeout);

asio::awaitable<void> try_punch_hole(PunchHoleArgs args, std::string relay_key,
                                     std::shared_ptr<ConnectionManager> connections,
                                     RoadTimeouts timeouts);
asio::awaitable<void> run_relay_request_task(RelayArgs args, std::string relay_key,
                                             std::shared_ptr<ConnectionManager> connections,
                                             RoadTimeouts timeouts);
asio::awaitable<Result<void>> handle_relay_request(RelayArgs args, std::string relay_key,
                                                   std::shared_ptr<ConnectionManager> connections,
                                                   RoadTimeouts timeouts);
asio::awaitable<void> handle_intranet_request(IntranetArgs args,
                                              std::shared_ptr<ConnectionManager> connections,
                                              RoadTimeouts timeouts);

/// The text of an error as the RustDesk log lines show it: an I/O error's own text, else the
/// error's message text.
std::string error_text(const AppError& error);

}  // namespace tessery::rustdesk
