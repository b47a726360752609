#pragma once

#include "utils/asio.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace tessery::utils {

/// How many connections a listener may hold open at once: the descriptor limit less what the
/// process holds when asked and a reserve, so that a flood of connections never takes the
/// descriptors the database, the devices, child processes and the connections' own proxies need.
std::size_t connection_limit();

/// Completes when the peer has closed or reset the connection, and never while it stays; a task
/// that waits a long time for something else awaits it beside that wait and gives up when it
/// completes. Reads nothing: data the peer sent meanwhile stays for the connection's reader. The
/// socket must outlive the wait and have no other wait pending on it.
asio::awaitable<void> peer_closed(asio::ip::tcp::socket& socket);

}  // namespace tessery::utils
