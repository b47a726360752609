// Requests per second of a small authenticated JSON route, measured with wrk (64 connections,
// loopback), against nginx serving a static file of the same bytes, in the same run.
#include "auth/session_store.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/watch.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"
#include "support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Starts two HTTP servers in one process tree and loads each in turn: our server runs on an
// io_context shared by worker threads, nginx as a child process. A session is created first, since
// its id must go into the cookie wrk sends. Both servers must accept connections before anything
// is measured. The exit status is 0 only when both runs give a figure. Teardown runs in order:
// nginx is reaped, our server finishes while its threads still run, then the threads are joined
// and the directory is removed.
extern char** environ;

using namespace tessery;
namespace fs = std::filesystem;
using test::free_port;

namespace {

constexpr unsigned kThreads = 4;  // server threads, nginx workers and wrk threads alike
constexpr std::string_view kBody = R"({"success":true,"message":null})";

// Returns the child's pid, or -1 if it could not be started. The argv entries point into the
// strings of args, which outlive the call. With stdout_fd left at -1 the child inherits our
// stdout.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::optional<double> run_wrk(const std::vector<std::string>& extra, const std::string& url) {
  int pipe_fds[2];
  // Close-on-exec keeps both original pipe ends out of the child; the copy that adddup2 places on
  // its stdout stays open. Our own write end must be closed before the read loop, or end of file
  // would never arrive.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> args{"wrk", "-t", std::to_string(kThreads), "-c", "64", "-d", "5s"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  // If the spawn fails, no writer is left once our end is closed, so the loop reads nothing, the
  // search finds no match and the result is nullopt.
  pid_t pid = spawn(args, pipe_fds[1]);
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
  if (pid > 0) ::waitpid(pid, &status, 0);
  std::fputs(out.c_str(), stdout);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex{R"(Requests/sec:\s+([0-9.]+))"})) return std::nullopt;
  // wrk prints this line when responses had error statuses. A run answered with 401, say, still
  // has a rate, but not one for the route being measured.
  if (out.find("Non-2xx") != std::string::npos) return std::nullopt;
  return std::stod(m[1]);
}

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    // Each of the 100 attempts takes a new socket, as one whose connect failed cannot portably be
    // reused. The pauses alone add up to 5 seconds before giving up.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / fmt::format("tessery-web-bench-{}", ::getpid());
  fs::create_directories(dir / "www");
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before nginx can serve it.
  std::ofstream(dir / "www" / "check.json") << kBody;

  // tessery: the real router, layers and listener, one authenticated JSON route.
  asio::io_context io;
  utils::BlockingPool blocking;
  auth::SessionStore sessions{3600};
  auto revoked = std::make_shared<auth::RevokedSessions>();
  auto session = asio::co_spawn(io, sessions.create_auth_session("bench"), asio::use_future);
  // Runs the session coroutine to its end on this thread, so the get() below does not block.
  // Without restart() the later run() calls would return at once.
  io.run();
  io.restart();
  auto sid = session.get()->id;
  web::Routes routes;
  routes.get("/api/auth/check", [](web::Request) -> asio::awaitable<Result<web::Response>> {
    co_return web::Response::json(std::string{kBody});
  });
  auto router = web::Router::build(std::move(routes), {.auth = {sessions, revoked, [] { return true; }}});
  config::WebConfig web;
  web.bind_addresses = {"127.0.0.1"};
  web.http_port = free_port();
  utils::WatchSender<bool> stop{false};
  auto served = asio::co_spawn(io, web::run_web_server(io.get_executor(), web, dir, router, stop.subscribe(), blocking),
                               asio::use_future);
  std::vector<std::thread> workers;
  // The server coroutine is already queued here, so run() has work and does not return
  // immediately.
  for (unsigned i = 0; i < kThreads; ++i) workers.emplace_back([&] { io.run(); });

  // nginx: a user-space instance on a loopback port with its own configuration.
  auto nginx_port = free_port();
  // "daemon off" keeps the spawned pid that of the nginx master, which the signal and wait at the
  // end rely on. Doubled braces come out as single ones.
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "worker_processes {};\ndaemon off;\npid {}/nginx.pid;\nerror_log {}/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{\n  access_log off;\n  client_body_temp_path {}/body;\n  proxy_temp_path {}/proxy;\n"
      "  fastcgi_temp_path {}/fastcgi;\n  uwsgi_temp_path {}/uwsgi;\n  scgi_temp_path {}/scgi;\n"
      "  default_type application/json;\n"
      "  server {{ listen 127.0.0.1:{}; root {}/www; location / {{ }} }}\n}}\n",
      kThreads, dir.string(), dir.string(), dir.string(), dir.string(), dir.string(), dir.string(),
      dir.string(), nginx_port, dir.string());
  pid_t nginx = spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});

  int status = 1;
  if (nginx > 0 && wait_listening(nginx_port) && wait_listening(web.http_port)) {
    auto ours = run_wrk({"-H", "Cookie: tessery_session=" + sid},
                        fmt::format("http://127.0.0.1:{}/api/auth/check", web.http_port));
    auto peer = run_wrk({}, fmt::format("http://127.0.0.1:{}/check.json", nginx_port));
    if (ours && peer) {
      std::printf("tessery authenticated JSON: %.0f req/s\nnginx static file:          %.0f req/s\n"
                  "ratio tessery/nginx:        %.2f\n", *ours, *peer, *ours / *peer);
      status = 0;
    } else {
      std::puts("wrk did not report a figure for both servers");
    }
  } else {
    std::puts("a server did not start (is nginx installed?)");
  }
  // The check matters: kill() with pid -1 would signal every process we are allowed to signal.
  if (nginx > 0) {
    ::kill(nginx, SIGQUIT);
    ::waitpid(nginx, nullptr, 0);
  }
  // The workers must still be running while the server winds down, so io.stop() follows the wait;
  // stopping first could leave the future never ready.
  stop.send_replace(true);
  served.wait();
  io.stop();
  for (auto& t : workers) t.join();
  blocking.shutdown();
  fs::remove_all(dir);
  return status;
}
