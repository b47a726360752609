#include "utils/net.hpp"

#include "support/async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace tessery::utils {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

struct Pair {
  tcp::socket ours;
  tcp::socket theirs;
};

asio::awaitable<Pair> connected() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor{executor, {asio::ip::address_v4::loopback(), 0}};
  tcp::socket theirs{executor};
  co_await theirs.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto ours = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Pair{std::move(ours), std::move(theirs)};
}

// Whether peer_closed completed within `wait` (the other side of the race is a timer).
asio::awaitable<bool> closed_within(tcp::socket& socket, std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  auto closing = peer_closed(socket);
  auto waiting = test::sleep_for(wait);
  auto first = co_await (std::move(closing) || std::move(waiting));
  co_return first.index() == 0;
}

// A peer that stays is no close, even when it has sent data nobody read yet; its close is seen
// whether or not such data waits, and the data stays for the reader.
asio::awaitable<void> tells_a_close_from_data() {
  {
    auto pair = co_await connected();
    EXPECT_FALSE(co_await closed_within(pair.ours, 300ms)) << "silent peer";
    pair.theirs.close();
    EXPECT_TRUE(co_await closed_within(pair.ours, 5000ms)) << "closed peer";
  }
  {
    auto pair = co_await connected();
    co_await asio::async_write(pair.theirs, asio::buffer("data", 4), asio::use_awaitable);
    EXPECT_FALSE(co_await closed_within(pair.ours, 500ms)) << "peer that sent data and stays";
    pair.theirs.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(co_await closed_within(pair.ours, 5000ms)) << "data, then the close";
    char got[8] = {};
    auto n = co_await pair.ours.async_read_some(asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(std::string(got, n), "data");
  }
}

TEST(PeerClosed, TellsAPeersCloseFromItsData) { test::run_async(tells_a_close_from_data()); }

}  // namespace
}  // namespace tessery::utils
