#include "web/server.hpp"

#include "support/async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace tessery::web {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<const Router> empty_router() {
  return Router::build({}, {.auth = {auth::SessionStore{60}, nullptr, {}}});
}

config::WebConfig loopback() {
  config::WebConfig web;
  web.bind_addresses = {"127.0.0.1", "127.0.0.1"};
  web.http_port = 0;  // any free port
  return web;
}

TEST(WebServer, ListenAddressesAreParsedAndDeduplicated) {
  config::WebConfig web;
  EXPECT_EQ(parse_listen_addresses(web)->size(), 1u);  // bind_address when the list is empty
  web.bind_addresses = {"0.0.0.0", "0.0.0.0", "::"};
  auto parsed = parse_listen_addresses(web);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_TRUE((*parsed)[1].is_v6());
  web.bind_addresses = {"127.0.0.1", "localhost"};
  EXPECT_FALSE(parse_listen_addresses(web));
}

TEST(WebServer, StopsOnTheStopSignalAndOnCancellation) {
  utils::BlockingPool blocking{2};
  auto router = empty_router();
  test::run_async([](std::shared_ptr<const Router> router, utils::BlockingPool* blocking) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    utils::WatchSender<bool> stop{false};
    auto stopper = [](utils::WatchSender<bool>* stop) -> asio::awaitable<bool> {
      co_await test::sleep_for(50ms);
      stop->send_replace(true);
      co_return true;
    };
    auto both = co_await (run_web_server(ex, loopback(), "/nonexistent", router, stop.subscribe(), *blocking) &&
                          stopper(&stop));
    EXPECT_TRUE(std::get<0>(both));

    utils::WatchSender<bool> never{false};
    auto first = co_await (run_web_server(ex, loopback(), "/nonexistent", router, never.subscribe(), *blocking) ||
                           test::sleep_for(50ms));
    EXPECT_EQ(first.index(), 1u);  // the sleep ended first; the server stopped without throwing
  }(router, &blocking), 2);
}

}  // namespace
}  // namespace tessery::web
