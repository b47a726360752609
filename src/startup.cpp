#include "startup.hpp"

#include "event_bus.hpp"
#include "utils/log.hpp"
#include "version.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>

namespace tessery {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery");
  return *logger;
}

// A service manager stops with SIGTERM and expects the same ordered stop as for SIGINT.
asio::awaitable<int> wait_for_stop_signal(asio::signal_set& signals) {
  auto [ec, signal] = co_await signals.async_wait(utils::use_tuple);
  co_return ec ? 0 : signal;
}

}  // namespace

std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& data_dir) {
  if (data_dir) return *data_dir;
  if (const char* env = std::getenv("ONDREL_DATA_DIR")) return env;
  return "/etc/tessery";
}

asio::awaitable<std::expected<void, MainError>> async_main(Runtime& runtime, CliArgs args) {
  utils::init_logging(select_log_filter(args.log_level, args.verbose));
  // Caught from here on, so a stop asked for during start-up still runs the ordered shutdown.
  asio::signal_set signals{runtime.executor(), SIGINT, SIGTERM};
  log().debug("Async runtime: {} worker threads", runtime.worker_count());

  log().info("Starting Tessery v{}", kVersion);
  log().info("Platform mode: {} ({})", "Linux", "Linux");
  auto data_dir = resolve_data_dir(args.data_dir);
  log().info("Data directory: {}", data_dir.string());

  auto events = std::make_shared<EventBus>();
  log().info("Event bus initialized");

  auto signal = co_await wait_for_stop_signal(signals);
  log().info("Received {}, shutting down", signal == SIGTERM ? "SIGTERM" : "SIGINT");

  log().info("Server shutdown complete");
  co_return std::expected<void, MainError>{};
}

}  // namespace tessery
