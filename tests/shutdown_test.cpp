#include "shutdown.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tessery {
namespace {

using test::run_async;

TEST(ShutdownRequest, DebugText) {
  EXPECT_EQ(debug_text(ShutdownExit{}), "Exit");
  EXPECT_EQ(debug_text(ShutdownRestart{}), "Restart { exe_path: None }");
  EXPECT_EQ(debug_text(ShutdownRestart{"/opt/new \"tessery\""}),
            R"(Restart { exe_path: Some("/opt/new \"tessery\"") })");
}

struct Waiting {
  asio::io_context io;
  asio::signal_set signals{io, SIGINT, SIGTERM};
  ShutdownSender sender{kShutdownChannelCapacity};
  ShutdownReceiver receiver = sender.subscribe();

  ShutdownRequest wait() {
    std::optional<ShutdownRequest> result;
    asio::co_spawn(io, wait_for_shutdown_signal(signals, receiver),
                   [&](std::exception_ptr, ShutdownRequest r) { result = r; });
    io.run();
    return *result;
  }
};

TEST(WaitForShutdown, RequestOnTheChannelEndsTheWait) {
  Waiting w;
  w.sender.send(ShutdownRestart{"/usr/bin/next"});
  auto r = w.wait();
  ASSERT_TRUE(std::holds_alternative<ShutdownRestart>(r));
  EXPECT_EQ(std::get<ShutdownRestart>(r).exe_path, "/usr/bin/next");
}

TEST(WaitForShutdown, ManyRestartRequestsStillRestart) {
  Waiting w;
  for (int i = 0; i < 10; ++i) w.sender.send(ShutdownRestart{});
  EXPECT_TRUE(std::holds_alternative<ShutdownRestart>(w.wait()));
}

TEST(WaitForShutdown, SignalsGiveExit) {
  for (int sig : {SIGINT, SIGTERM}) {
    Waiting w;
    w.sender.send(ShutdownExit{});  // drained first so only the signal is left
    w.receiver.try_recv();
    std::raise(sig);
    EXPECT_TRUE(std::holds_alternative<ShutdownExit>(w.wait())) << sig;
  }
}

}  // namespace
}  // namespace tessery
