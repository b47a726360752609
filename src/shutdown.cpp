/*
 * Turns a stop signal or a channel message into one shutdown decision, and carries out a restart
 * by replacing the process image. The wait returns a request value and stops nothing itself: the
 * caller runs its ordered shutdown and then hands a restart to the exec step. That step belongs at
 * the very end, because it resets signal handling for the whole process and comes back only with
 * an error.
 */
#include "shutdown.hpp"

#include "utils/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tessery {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery");
  return *logger;
}

}  // namespace

std::string debug_text(const ShutdownRequest& request) {
  if (std::holds_alternative<ShutdownExit>(request)) return "Exit";
  auto& restart = std::get<ShutdownRestart>(request);
  if (!restart.exe_path) return "Restart { exe_path: None }";
  return fmt::format("Restart {{ exe_path: Some({}) }}", quoted_text(restart.exe_path->string()));
}

asio::awaitable<ShutdownRequest> wait_for_shutdown_signal(asio::signal_set& signals,
                                                          ShutdownReceiver& requests) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever wait ends first decides, and the other is cancelled. Index 0 means exit, without a
  // look at the signal's error code.
  auto first = co_await (signals.async_wait(utils::use_tuple) || requests.recv());
  if (first.index() == 0) {
    log().info("Shutdown signal received");
    co_return ShutdownExit{};
  }
  auto& received = std::get<1>(first);
  if (received) {
    log().info("Shutdown request received: {}", debug_text(*received));
    co_return *received;
  }
  auto& error = received.error();
  if (error.kind == utils::RecvError::Kind::lagged) {
    // A restart must not become an exit because two requests came at once: take the oldest kept.
    auto kept = requests.try_recv();
    if (kept) {
      log().info("Shutdown request received: {}", debug_text(*kept));
      co_return *kept;
    }
  }
  log().warn("Shutdown request channel closed: {}",
             error.kind == utils::RecvError::Kind::lagged
                 ? fmt::format("channel lagged by {}", error.missed)
                 : std::string{"channel closed"});
  co_return ShutdownExit{};
}

MainError restart_process(const ShutdownRestart& request, const std::vector<std::string>& args) {
  std::error_code ec;
  // Resolved even when the request names a path, so a failure here fails both kinds of restart.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return MainError{fmt::format("Failed to find the running executable: {}", ec.message()), {}};
  auto program = request.exe_path.value_or(self);

  std::string arg_list = "[";
  for (std::size_t i = 0; i < args.size(); ++i)
    arg_list += (i ? ", " : "") + quoted_text(args[i]);
  arg_list += "]";
  log().info("Restarting: {} {}", quoted_text(program.string()), arg_list);

  // The new image starts as a fresh process would: default signal handling, nothing blocked,
  // and only the standard descriptors inherited.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) std::signal(sig, SIG_DFL);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  // execv wants a null-terminated array of writable strings: `program_text` and `owned` must stay
  // alive and unchanged until the call. The program becomes argv[0], so `args` must not contain
  // it.
  std::vector<char*> argv;
  auto program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program_text.c_str(), argv.data());
  // Saved at once, since the std::signal call below may overwrite errno.
  int error = errno;
  // The process lives on after a failed exec, and a write to a closed pipe must not end it.
  std::signal(SIGPIPE, SIG_IGN);
  return MainError{fmt::format("Failed to restart: {}", std::strerror(error)), {}};
}

}  // namespace tessery
