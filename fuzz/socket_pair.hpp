#pragma once
// The two ends of one connected stream socket, each as an Asio TCP socket, so that the server's
// own connection code serves one end and the fuzz input is written into the other, without a
// listener or a port.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <cstdlib>
#include <utility>

namespace tessery::fuzz {

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socket_pair(
    boost::asio::io_context& io) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  boost::asio::ip::tcp::socket server{io}, client{io};
  server.assign(boost::asio::ip::tcp::v4(), fds[0]);
  client.assign(boost::asio::ip::tcp::v4(), fds[1]);
  return {std::move(server), std::move(client)};
}

}  // namespace tessery::fuzz
