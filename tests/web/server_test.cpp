/*
 * Runs the web server on loopback addresses and checks how it reads its listen list and how it
 * stops. Stopping is tried through the watch signal, through cancellation, and while clients are
 * receiving streams. The last test spreads the work over separate event loops on their own threads
 * and repeats the stop near the moment the streams end.
 */
#include "web/server.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <random>
#include <thread>

namespace tessery::web {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Has no routes, which is enough for a test that starts and stops the server without sending a
// request.
std::shared_ptr<const Router> empty_router() {
  return Router::build({}, {.auth = {auth::SessionStore{60}, nullptr, {}}});
}

config::WebConfig loopback() {
  config::WebConfig web;
  // The repeated address means that starting from this configuration also involves a duplicate
  // entry.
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
  // Three entries become two and keep their order, so "::" is at index 1.
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_TRUE((*parsed)[1].is_v6());
  // A host name is not an address literal, and one bad entry refuses the whole list.
  web.bind_addresses = {"127.0.0.1", "localhost"};
  EXPECT_FALSE(parse_listen_addresses(web));
}

TEST(WebServer, StopsOnTheStopSignalAndOnCancellation) {
  utils::BlockingPool blocking{2};
  auto router = empty_router();
  // The coroutine lambda takes what it needs as parameters and captures nothing, so its frame does
  // not depend on the temporary lambda object.
  test::run_async(
      [](std::shared_ptr<const Router> router,
         utils::BlockingPool* blocking) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        utils::WatchSender<bool> stop{false};
        auto stopper = [](utils::WatchSender<bool>* stop) -> asio::awaitable<bool> {
          co_await test::sleep_for(50ms);
          stop->send_replace(true);
          co_return true;
        };
        // && waits for both sides, so the stop sender outlives the stopper that points to it.
        // Element 0 is the server's own result.
        auto both = co_await (
            run_web_server(ex, loopback(), "/nonexistent", router, stop.subscribe(), *blocking) &&
            stopper(&stop));
        EXPECT_TRUE(std::get<0>(both));

        // This signal is not sent, so only cancellation can end the server. || cancels the side
        // that has not finished and waits for it to end before giving its result.
        utils::WatchSender<bool> never{false};
        auto first = co_await (
            run_web_server(ex, loopback(), "/nonexistent", router, never.subscribe(), *blocking) ||
            test::sleep_for(50ms));
        EXPECT_EQ(first.index(), 1u);  // the sleep ended first; the server stopped without throwing
      }(router, &blocking),
      2);
}

// Answers pieces from its own loop and ends after `pieces` of them, about one a millisecond.
class ShortStream final : public StreamingBody {
 public:
  ShortStream(asio::any_io_executor home, int pieces) : home_(std::move(home)), left_(pieces) {}
  asio::awaitable<std::optional<Piece>> next() override {
    // With 20 pieces, the first 20 calls return text and the 21st ends the stream.
    if (left_-- <= 0) co_return std::nullopt;
    co_await test::sleep_for(1ms);
    co_return std::make_shared<const std::string>("piece\n");
  }
  // Ignores the executor offered and names the stream's own loop, which is what brings two threads
  // into the hand-off.
  std::optional<asio::any_io_executor> home(const asio::any_io_executor&) override { return home_; }

 private:
  asio::any_io_executor home_;
  int left_;
};

// The server stopping just as streams written from another loop end on their own: both ends of
// the hand-off race, and neither may touch what the other has freed.
TEST(WebServer, StreamsWrittenFromTheirOwnLoopSurviveAStopAtTheirEnd) {
  utils::BlockingPool blocking{2};
  asio::io_context home, connection_loop, io;
  // The guards keep both loops running while idle between rounds; without them run() could return
  // before the first connection.
  auto home_work = asio::make_work_guard(home);
  auto loop_work = asio::make_work_guard(connection_loop);
  std::thread home_thread{[&] { home.run(); }}, loop_thread{[&] { connection_loop.run(); }};
  Routes routes;
  // This lambda is itself a coroutine and its capture lives in the stored handler. The router that
  // owns the handler outlives all the rounds.
  routes.get("/stream", [&home](Request) -> asio::awaitable<Result<Response>> {
    co_return Response::streaming(200, std::make_unique<ShortStream>(home.get_executor(), 20));
  });
  auto router = Router::build(std::move(routes), {.auth = {auth::SessionStore{60}, nullptr, {}}});
  // The fixed seed repeats the same series of delays in each run, though thread timing still
  // varies.
  std::mt19937 random{7};
  for (int round = 0; round < 100; ++round) {
    // Binding to port 0 picks a free port. The clients need its number in advance, so it is read
    // here and released for the server to bind.
    asio::ip::tcp::acceptor probe{io, {asio::ip::make_address("127.0.0.1"), 0}};
    auto web = loopback();
    web.bind_addresses = {"127.0.0.1"};
    web.http_port = probe.local_endpoint().port();
    probe.close();
    utils::WatchSender<bool> stop{false};
    // Written on the server thread and read only after that thread is joined, so it needs no lock.
    bool served = false;
    asio::co_spawn(io,
                   run_web_server(io.get_executor(), web, "/nonexistent", router, stop.subscribe(),
                                  blocking, [&] { return connection_loop.get_executor(); }),
                   [&](std::exception_ptr e, std::expected<void, std::string> result) {
                     served = !e && result.has_value();
                   });
    // This loop has no work guard, so run() returns once the server has finished, and that lets
    // the join below complete.
    std::thread server_thread{[&] { io.run(); }};
    asio::io_context client_io;
    std::vector<asio::ip::tcp::socket> clients;
    const asio::ip::tcp::endpoint server{asio::ip::make_address("127.0.0.1"), web.http_port};
    boost::system::error_code error;
    for (int i = 0; i < 32 && !error; ++i) {
      auto& client = clients.emplace_back(client_io);
      // The first one may come before the server listens.
      for (int attempt = 0; attempt < 1000; ++attempt) {
        client.connect(server, error);
        if (!error) break;
        // Closing after a failed attempt lets the next connect() open a fresh socket. A thousand
        // attempts 5 ms apart allow about five seconds.
        client.close();
        std::this_thread::sleep_for(5ms);
      }
      if (!error)
        asio::write(client,
                    asio::buffer(std::string_view{"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"}),
                    error);
    }
    // The streams end after about 20 ms: stop around then.
    std::this_thread::sleep_for(std::chrono::microseconds(15000 + random() % 10000));
    // Sent 15 to just under 25 ms after the last request is written, on either side of the
    // expected end of the streams.
    stop.send_replace(true);
    server_thread.join();
    // A loop that has run out of work stays stopped, and run() in the next round would return at
    // once without this.
    io.restart();
    EXPECT_TRUE(served) << "round " << round;
    if (error) {
      // Recorded without leaving the function: an early return would destroy threads that are
      // still joinable, which terminates the program.
      ADD_FAILURE() << "round " << round << ": " << error.message();
      break;  // the loops' threads are still joined below
    }
  }
  // Dropping the guards lets run() return once the remaining work is done. The joins must follow
  // before the loops are destroyed.
  home_work.reset();
  loop_work.reset();
  home_thread.join();
  loop_thread.join();
}

}  // namespace
}  // namespace tessery::web
