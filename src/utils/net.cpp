#include "utils/net.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace tessery::utils {

std::size_t connection_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  std::error_code ec;
  std::size_t open = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++open;
  auto total = static_cast<std::size_t>(limit.rlim_cur);
  auto reserve = std::max<std::size_t>(32, total / 4);
  return total > open + reserve + 8 ? total - open - reserve : 8;
}

namespace {

bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

asio::awaitable<void> peer_closed(asio::ip::tcp::socket& socket) {
  // Readiness says "readable" for data as well as for the peer's close; the close itself is told
  // by POLLRDHUP. Once unread data is waiting, readiness stays set, so the check goes on by a
  // short timer instead.
  auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
  if (ec == asio::error::operation_aborted) co_return;
  asio::steady_timer timer{co_await asio::this_coro::executor};
  while (!ec && !hung_up(socket.native_handle())) {
    timer.expires_after(std::chrono::milliseconds(200));
    auto [tec] = co_await timer.async_wait(use_tuple);
    if (tec) co_return;
  }
}

}  // namespace tessery::utils
