/*
 * Checks that sockets opened, connected or accepted through the helpers carry the close-on-exec
 * flag, so a program started later doesn't inherit them. One coroutine makes a socket of each
 * sort, reads the flags and returns them to the test; a second test closes a listener under a
 * waiting accept.
 */
#include "utils/cloexec.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessery::utils {
namespace {

namespace ip = asio::ip;
using Local = asio::local::stream_protocol;

struct Seen {
  std::string what;
  // Holds the descriptor at first; make_everything later overwrites it with 1 or 0 for the flag.
  int fd;
};

bool close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  // fcntl returns -1 on failure, which has every bit set, so without the sign check a bad
  // descriptor would pass as close-on-exec.
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Both ends of a TCP and a Unix connection, the listeners and a UDP socket, all made through the
// helpers, are listed with their descriptors while still open.
asio::awaitable<std::vector<Seen>> make_everything(std::filesystem::path unix_path) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<Seen> seen;

  ip::tcp::acceptor tcp_listener{executor};
  EXPECT_FALSE(open_cloexec(tcp_listener, ip::tcp::v4()));
  // Port 0 lets the kernel choose; the client learns the result from local_endpoint().
  tcp_listener.bind({ip::address_v4::loopback(), 0});
  tcp_listener.listen();
  ip::tcp::socket tcp_client{executor};
  // Connecting before accepting doesn't block, because the kernel completes the connection from
  // the listen backlog. One coroutine can therefore play both ends.
  auto [cec] = co_await connect_cloexec(tcp_client, tcp_listener.local_endpoint());
  EXPECT_FALSE(cec);
  auto [aec, tcp_peer] = co_await accept_cloexec(tcp_listener);
  EXPECT_FALSE(aec);
  seen.push_back({"tcp listener", tcp_listener.native_handle()});
  seen.push_back({"tcp client", tcp_client.native_handle()});
  seen.push_back({"tcp accepted", tcp_peer.native_handle()});

  ip::udp::socket udp{executor};
  EXPECT_FALSE(open_cloexec(udp, ip::udp::v6()));
  seen.push_back({"udp", udp.native_handle()});

  Local::acceptor unix_listener{executor};
  EXPECT_FALSE(open_cloexec(unix_listener, Local{}));
  unix_listener.bind(Local::endpoint{unix_path.string()});
  unix_listener.listen();
  Local::socket unix_client{executor};
  Local::endpoint unix_endpoint{unix_path.string()};
  auto [uec] = co_await connect_cloexec(unix_client, unix_endpoint);
  EXPECT_FALSE(uec);
  auto [uaec, unix_peer] = co_await accept_cloexec(unix_listener);
  EXPECT_FALSE(uaec);
  seen.push_back({"unix listener", unix_listener.native_handle()});
  seen.push_back({"unix client", unix_client.native_handle()});
  seen.push_back({"unix accepted", unix_peer.native_handle()});

  // The flags are read while the sockets are still open. They close when the coroutine ends, and
  // the numbers would then mean nothing.
  for (auto& s : seen) s.fd = close_on_exec(s.fd) ? 1 : 0;
  co_return seen;
}

TEST(Cloexec, EveryDescriptorMadeThroughTheHelpersIsCloseOnExec) {
  asio::io_context io;
  // The process id keeps test runs at the same time from sharing a socket path.
  auto path = std::filesystem::temp_directory_path() /
              ("tessery-cloexec-" + std::to_string(::getpid()) + ".sock");
  // Binding a Unix socket fails if the path exists, so a leftover is removed first.
  std::filesystem::remove(path);
  auto result = asio::co_spawn(io, make_everything(path), asio::use_future);
  // Must come before result.get(), which would otherwise wait for a coroutine that nothing runs.
  io.run();
  std::filesystem::remove(path);
  for (const auto& [what, cloexec] : result.get()) EXPECT_EQ(cloexec, 1) << what;
}

// What a closed listener leaves the waiting accept with: its error and whether a socket came.
asio::awaitable<std::pair<boost::system::error_code, bool>> accept_once(
    ip::tcp::acceptor& listener) {
  auto [ec, socket] = co_await accept_cloexec(listener);
  co_return std::pair{ec, socket.is_open()};
}

TEST(Cloexec, AcceptEndsWithTheWaitsErrorWhenTheListenerCloses) {
  asio::io_context io;
  ip::tcp::acceptor listener{io};
  ASSERT_FALSE(open_cloexec(listener, ip::tcp::v4()));
  listener.bind({ip::address_v4::loopback(), 0});
  listener.listen();
  auto accepted = asio::co_spawn(io, accept_once(listener), asio::use_future);
  // Queued after the coroutine on a context run by one thread, so the accept is already waiting
  // when the listener closes.
  asio::post(io, [&] { listener.close(); });
  io.run();
  auto [ec, opened] = accepted.get();
  // This is the error Asio gives to an operation cancelled by closing its socket.
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace tessery::utils
