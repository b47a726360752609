#include "rustdesk/mediator.hpp"

#include "hwcodec/log_capture.hpp"
#include "rustdesk/messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace tessery::rustdesk {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using utils::LogLevel;

// Runs `io` until `done` holds, for at most a minute.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A server that is down: every run of the mediator fails at once (the port answers unreachable)
// and is retried. The first failures are errors; then a warning now and then says the server
// still stays away, not two errors every few seconds all night. Once it answers, a new streak is
// reported anew.
TEST(RendezvousMediator, AServerThatStaysAwayIsReportedNowAndThen) {
  test::LogCapture logs{{"tessery::rustdesk::rendezvous"}};
  asio::io_context io;
  udp::socket server(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = server.local_endpoint().port();
  server.close();

  config::RustDeskConfig config;
  config.enabled = true;
  config.rendezvous_server = "127.0.0.1:" + std::to_string(port);
  config.device_id = "123456789";
  utils::BlockingPool pool{2};
  auto mediator = std::make_shared<RendezvousMediator>(
      config, pool, LocalAddressSources{},
      MediatorTiming{std::chrono::milliseconds(300), std::chrono::milliseconds(1)});
  asio::co_spawn(io, mediator->run(), asio::detached);
  auto failures = [&] { return logs.count("Rendezvous mediator error"); };
  ASSERT_TRUE(run_until(io, [&] { return failures() >= 200; }));

  EXPECT_EQ(logs.count(LogLevel::err, "Rendezvous mediator error"), 3u);
  EXPECT_EQ(logs.count(LogLevel::warn, "Rendezvous mediator error: "), 1u);
  EXPECT_EQ(logs.count(LogLevel::warn, "(4 failures in a row"), 1u);
  std::size_t loud = 0;
  for (auto& r : logs.records()) loud += r.level >= LogLevel::info;
  EXPECT_LE(loud, 3u * 4 + 1) << "three runs' lines, then one warning";

  // The server answers one registration, then is gone again.
  server.open(udp::v4());
  server.bind(udp::endpoint(asio::ip::address_v4::loopback(), port));
  std::array<char, 2048> datagram{};
  udp::endpoint from;
  bool answered = false;
  server.async_receive_from(asio::buffer(datagram), from, [&](auto ec, std::size_t) {
    ASSERT_FALSE(ec);
    RendezvousMessage reply;
    reply.mutable_register_pk_response()->set_result(pb::RegisterPkResponse::OK);
    auto bytes = encode_message(reply).value();
    server.send_to(asio::buffer(bytes), from);
    answered = true;
  });
  ASSERT_TRUE(run_until(io, [&] { return answered && logs.count("answers again") == 1; }));
  server.close();
  auto before = logs.count(LogLevel::err, "Rendezvous mediator error");
  ASSERT_TRUE(run_until(io, [&] { return failures() >= 400; }));
  EXPECT_EQ(logs.count(LogLevel::err, "Rendezvous mediator error") - before, 3u);

  mediator->stop();
  io.run_for(std::chrono::seconds(1));
}

}  // namespace
}  // namespace tessery::rustdesk
