// The extension log path: lines per second drained from a child that prints as fast as it can
// (yes | head), through the extension manager's output reader, its UTF-8 check, the log line of
// each output line (at info, to standard output redirected to /dev/null) and the kept-lines
// buffer. The peer is `wc -l` reading the same producer through a pipe, in the same run. CPU is
// the reader's side only: the server process for ours, the wc process for the peer.
#include "extensions/manager.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tessery;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 1'000'000;
constexpr const char* kLine = "2026-12-31T20:00:00Z INFO client: tunnel heartbeat ok, rtt 12 ms";

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string producer_script() {
  return fmt::format("#!/bin/sh\n{{ yes '{}' | head -n {}; echo END; }}\n", kLine, kLines - 1);
}

struct Figures {
  double seconds;
  double cpu;
};

Figures run_ours(const fs::path& root) {
  asio::io_context io;
  utils::BlockingPool blocking{4};
  auto manager = extensions::ExtensionManager::create(io.get_executor(), blocking,
                                                      extensions::ExtensionPaths::under(root));
  config::ExtensionsConfig config;
  config.gostc = {true, "relay:443", "k", false};
  Figures figures{};
  auto task = [](std::shared_ptr<extensions::ExtensionManager> m, config::ExtensionsConfig c,
                 Figures* out) -> asio::awaitable<void> {
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto start = Clock::now();
    auto started = co_await m->start_extension_process(config::ExtensionId::gostc, c);
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      co_return;
    }
    asio::steady_timer timer{co_await asio::this_coro::executor};
    std::vector<std::string> last_line;
    last_line.emplace_back("END");
    while (true) {
      auto last = co_await m->read_extension_logs(config::ExtensionId::gostc, 1);
      if (last == last_line) break;
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    out->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out->cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    co_await m->shutdown();
  };
  asio::co_spawn(io, task(manager, config, &figures), asio::detached);
  std::thread second{[&] { io.run(); }};
  io.run();
  second.join();
  blocking.shutdown();
  return figures;
}

Figures run_peer(const fs::path& producer) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t out, in;
  posix_spawn_file_actions_init(&out);
  posix_spawn_file_actions_adddup2(&out, pipefd[1], 1);
  posix_spawn_file_actions_init(&in);
  posix_spawn_file_actions_adddup2(&in, pipefd[0], 0);
  posix_spawn_file_actions_addopen(&in, 1, "/dev/null", O_WRONLY, 0);
  auto path = producer.string();
  char* producer_argv[] = {path.data(), nullptr};
  char wc[] = "wc", dash_l[] = "-l";
  char* wc_argv[] = {wc, dash_l, nullptr};
  double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  pid_t reader = -1, writer = -1;
  posix_spawnp(&reader, "wc", &in, nullptr, wc_argv, environ);
  posix_spawn(&writer, path.c_str(), &out, nullptr, producer_argv, environ);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  ::waitpid(reader, nullptr, 0);  // only the reader's CPU is counted
  Figures figures{std::chrono::duration<double>(Clock::now() - start).count(),
                  cpu_seconds(RUSAGE_CHILDREN) - cpu0};
  ::waitpid(writer, nullptr, 0);
  posix_spawn_file_actions_destroy(&out);
  posix_spawn_file_actions_destroy(&in);
  return figures;
}

}  // namespace

int main() {
  auto root = fs::temp_directory_path() / fmt::format("tessery-log-bench-{}", ::getpid());
  fs::create_directories(root / "usr/bin");
  auto producer = root / "usr/bin/gostc";
  std::ofstream{producer} << producer_script();
  fs::permissions(producer, fs::perms(0755));

  // The log line of every output line goes where the server's output would, minus the terminal.
  utils::init_logging(*utils::LogFilter::parse("info"));
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  auto ours = run_ours(root);
  std::fflush(stdout);
  ::dup2(saved, 1);
  auto peer = run_peer(producer);
  fs::remove_all(root);

  auto rate = [](const Figures& f) { return kLines / f.seconds; };
  std::printf("%d lines of %zu bytes\n", kLines, std::string_view{kLine}.size());
  std::printf("extension reader: %10.0f lines/s, %.2f s CPU (%.2f us per line)\n", rate(ours),
              ours.cpu, ours.cpu * 1e6 / kLines);
  std::printf("wc -l (peer):     %10.0f lines/s, %.2f s CPU (%.2f us per line)\n", rate(peer),
              peer.cpu, peer.cpu * 1e6 / kLines);
  std::printf("ratio: %.3f of the peer's rate, %.1fx its CPU per line\n", rate(ours) / rate(peer),
              ours.cpu / std::max(peer.cpu, 1e-6));
  return ours.seconds > 0 ? 0 : 1;
}
