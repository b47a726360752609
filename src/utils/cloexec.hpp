#pragma once

// Asio's open(), accept() and connect() on a closed socket make descriptors that every child
// process inherits. These make them close-on-exec from their creation instead.

#include "utils/asio.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

namespace tessery::utils {

/// Opens `socket` (a socket or an acceptor) for `protocol`, close-on-exec.
template <typename Socket, typename Protocol>
boost::system::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

/// Opens `socket` close-on-exec for the endpoint's protocol, then connects it.
template <typename Socket, typename Endpoint>
asio::awaitable<std::tuple<boost::system::error_code>> connect_cloexec(Socket& socket,
                                                                       Endpoint endpoint) {
  if (!socket.is_open()) {
    auto ec = open_cloexec(socket, endpoint.protocol());
    if (ec) co_return std::tuple{ec};
  }
  auto connected = co_await socket.async_connect(endpoint, use_tuple);
  co_return connected;
}

/// Accepts one connection with accept4, so that it is close-on-exec from its first moment; the
/// result has the shape of `acceptor.async_accept(use_tuple)`.
template <typename Acceptor>
asio::awaitable<std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>>
accept_cloexec(Acceptor& acceptor) {
  using Socket = typename Acceptor::protocol_type::socket;
  Socket socket{acceptor.get_executor()};
  while (true) {
    auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, use_tuple);
    if (ec) co_return std::tuple{ec, std::move(socket)};
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Another waiter took it, or the peer gave up before we got to it.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      co_return std::tuple{boost::system::error_code{errno, boost::system::system_category()},
                           std::move(socket)};
    }
    auto local = acceptor.local_endpoint(ec);
    if (!ec) socket.assign(local.protocol(), fd, ec);
    if (ec) ::close(fd);
    co_return std::tuple{ec, std::move(socket)};
  }
}

}  // namespace tessery::utils
