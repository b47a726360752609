#include "msd/nbd.hpp"

#include "utils/json_writer.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <vector>

extern char** environ;

namespace tessery::msd {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::msd::nbd");
  return *logger;
}

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string{s};
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in{path};
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>{in}, {}};
  if (in.bad()) return std::nullopt;
  return text;
}

// A kernel size file: a decimal count; nothing when it is not one.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  auto t = trim(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return value;
}

struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The server's own signal set-up (SIGPIPE ignored, masks) is not the child's.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  std::expected<pid_t, int> run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Last, after the caller's redirections: nothing else of ours is inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    if (rc != 0) return std::unexpected(rc);
    return pid;
  }
};

struct Ran {
  int status = 0;
  std::string stderr_text;
};

// Runs a program to its end with both outputs collected (no shell). Blocks.
std::expected<Ran, int> run_collect(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]), ::close(out[1]);
    return std::unexpected(e);
  }
  Spawn spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err[1], STDERR_FILENO);
  auto pid = spawn.run(args);
  ::close(out[1]), ::close(err[1]);
  if (!pid) {
    ::close(out[0]), ::close(err[0]);
    return std::unexpected(pid.error());
  }
  Ran ran;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else if (i == 1) {
        ran.stderr_text.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = status;
  return ran;
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

// The executable search path lookup that `which` would make.
bool on_path(const std::string& name) {
  auto runnable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    if (runnable(fs::path{dir.empty() ? "." : dir} / name)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The bridge's client: its standard input is the server's, its output is not read.
std::expected<pid_t, int> spawn_client(const std::vector<std::string>& args) {
  Spawn spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  return spawn.run(args);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return -1;
#endif
}

asio::awaitable<bool> sleep_for(std::chrono::milliseconds pause) {
  asio::steady_timer timer{co_await asio::this_coro::executor, pause};
  auto [ec] = co_await timer.async_wait(utils::use_tuple);
  co_return !ec;
}

// Waits for the child's end; its exit text.
asio::awaitable<std::string> wait_exit(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    asio::posix::stream_descriptor watch{co_await asio::this_coro::executor,
                                         ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0)};
    auto [ec] =
        co_await watch.async_wait(asio::posix::descriptor_base::wait_read, utils::use_tuple);
    // Stopped by the kill signal: the child still runs, and waiting here would block the thread
    // that is to kill it.
    if (ec) co_return std::string{};
  } else {
    while (true) {
      int status = 0;
      auto got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) co_return exit_text(status);
      if (got < 0) co_return "wait failed: " + os_error(errno);
      if (!co_await sleep_for(100ms)) co_return std::string{};
    }
  }
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) co_return "wait failed: " + os_error(errno);
  co_return exit_text(status);
}

asio::awaitable<void> run_nbd_client(pid_t pid, int pidfd, std::shared_ptr<utils::Notify> kill) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (wait_exit(pid, pidfd) || kill->wait());
  if (ended.index() == 0) {
    log().debug("nbd-client exited with status: {}", std::get<0>(ended));
  } else {
    log().debug("Kill signal received, terminating nbd-client");
#ifdef SYS_pidfd_send_signal
    if (pidfd < 0 || ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0)
#endif
      ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

template <class F>
auto on_pool(utils::BlockingPool& pool, F job) {
  return pool.run(std::move(job));
}

asio::awaitable<std::expected<Ran, int>> run_on(utils::BlockingPool& pool,
                                                std::vector<std::string> args) {
  return on_pool(pool, [args = std::move(args)] { return run_collect(args); });
}

// The bridge socket's directory: made by mkdtemp, so only this user can reach what is inside.
Result<fs::path> private_socket_dir(const fs::path& parent) {
  std::error_code ec;
  fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  if (ec) base = "/tmp";
  std::string pattern = (base / "tessery-nbd-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return fail(
        AppError::internal("Cannot create NBD bridge socket directory: " + os_error(errno)));
  return fs::path{pattern};
}

void remove_socket_dir(const fs::path& socket) {
  std::error_code ec;
  fs::remove_all(socket.parent_path(), ec);
}

}  // namespace

std::string_view nbd_state_name(NbdState state) {
  switch (state) {
    case NbdState::Idle:
      return "Idle";
    case NbdState::WaitingForConnection:
      return "WaitingForConnection";
    case NbdState::Connected:
      return "Connected";
    case NbdState::Disconnecting:
      return "Disconnecting";
  }
  return "Idle";
}

std::string nbd_session_info_json(const NbdSessionInfo& info) {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object()
      .key("nbd_device")
      .value(info.nbd_device)
      .key("file_size")
      .value(info.file_size)
      .key("cdrom")
      .value(info.cdrom)
      .end_object();
  return out;
}

NbdManager::NbdManager(utils::BlockingPool& blocking, NbdPaths paths)
    : blocking_(blocking), paths_(std::move(paths)) {}

NbdManager::~NbdManager() {
  // Shutdown has ended any session; what is left belongs to a runtime that may be gone, so only
  // the socket directory is removed.
  if (auto session = session_.try_write(); session && *session) {
    if ((*session)->kill_tx) (*session)->kill_tx->forget();
    remove_socket_dir((*session)->bridge_socket);
  }
}

asio::awaitable<Result<NbdSessionInfo>> NbdManager::start_session(std::uint64_t file_size,
                                                                  bool cdrom) {
  auto setup = co_await setup_lock_.lock();
  if (!setup) co_return fail(AppError::internal("NBD set-up cancelled"));
  {
    auto session = co_await session_.read();
    if (!session) co_return fail(AppError::internal("NBD set-up cancelled"));
    if (*session)
      co_return fail(AppError::internal("An NBD session is already active. Disconnect first."));
  }

  std::error_code ec;
  if (!fs::exists(paths_.dev / "nbd0", ec)) {
    // Named first: GCC 12 mishandles braced temporaries inside a co_await expression.
    std::vector<std::string> args{paths_.modprobe, "nbd", "max_part=8"};
    auto job = run_on(blocking_, std::move(args));
    auto ran = co_await std::move(job);
    if (!ran)
      co_return fail(AppError::internal("Cannot run modprobe (is this running as root?): " +
                                        os_error(ran.error())));
    if (!exited_zero(ran->status))
      co_return fail(AppError::internal("Failed to load nbd kernel module: " +
                                        utils::lossy_utf8(ran->stderr_text)));
    log().info("Loaded nbd kernel module");
    co_await sleep_for(200ms);
  }

  if (!on_path(paths_.nbd_client))
    co_return fail(AppError::internal("nbd-client not found. Install nbd-client package."));
  log().debug("nbd-client found");

  std::optional<std::string> device;
  for (int n = 0; n <= 15 && !device; ++n) {
    auto node = paths_.dev / fmt::format("nbd{}", n);
    if (!fs::exists(node, ec)) continue;
    auto size = read_text(paths_.sys_block / fmt::format("nbd{}", n) / "size");
    if (!size) continue;
    auto sectors = parse_count(*size);
    if (sectors && *sectors > 0) continue;
    log().debug("Found free NBD device: {}", node.string());
    device = node.string();
  }
  if (!device) co_return fail(AppError::internal("No free /dev/nbdX device available"));

  auto dir = private_socket_dir(paths_.socket_parent);
  if (!dir) co_return fail(dir.error());

  auto session = co_await session_.write();
  if (!session) {
    std::filesystem::remove_all(*dir, ec);
    co_return fail(AppError::internal("NBD set-up cancelled"));
  }
  NbdSession fresh;
  fresh.device = *device;
  fresh.file_size = file_size;
  fresh.bridge_socket = *dir / "nbd.sock";
  fresh.cdrom = cdrom;
  fresh.state = NbdState::WaitingForConnection;
  log().info("NBD session started: device={}, size={}, cdrom={}, bridge_socket={}", *device,
             file_size, cdrom, fresh.bridge_socket.string());
  *session = std::move(fresh);
  co_return NbdSessionInfo{*device, file_size, cdrom};
}

asio::awaitable<Result<void>> NbdManager::start_client() {
  auto session = co_await session_.write();
  if (!session) co_return fail(AppError::internal("NBD client start cancelled"));
  if (!*session) co_return fail(AppError::internal("No active NBD session"));
  auto& s = **session;
  if (s.state != NbdState::WaitingForConnection)
    co_return fail(AppError::internal(
        fmt::format("NBD session is in wrong state: {}", nbd_state_name(s.state))));

  // Releases a stale attachment of the device; how it ends does not matter.
  std::vector<std::string> release_args{paths_.nbd_client, "-d", s.device};
  auto release = run_on(blocking_, std::move(release_args));
  auto released = co_await std::move(release);
  (void)released;

  auto executor = co_await asio::this_coro::executor;
  auto kill = std::make_shared<utils::Notify>(executor);
  std::vector<std::string> args{paths_.nbd_client,        "-b",    "4096", "-B", "1048576", "-u",
                                s.bridge_socket.string(), s.device};
  auto pid = spawn_client(args);
  if (!pid) {
    log().error("Failed to start nbd-client: {}", os_error(pid.error()));
    s.client_pid = 0;
  } else {
    log().info("nbd-client started with PID {} on device {}", *pid, s.device);
    s.client_pid = *pid;
    asio::co_spawn(executor, run_nbd_client(*pid, open_pidfd(*pid), kill), asio::detached);
  }
  // The sender it replaces stops the earlier client.
  s.kill_tx = NbdKillSender{kill};
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> NbdManager::wait_for_device(std::uint32_t timeout_secs) {
  std::string device;
  {
    auto session = co_await session_.read();
    if (!session) co_return fail(AppError::internal("NBD wait cancelled"));
    if (!*session) co_return fail(AppError::internal("No active NBD session"));
    device = (*session)->device;
  }
  auto size_file = paths_.sys_block / fs::path{device}.filename() / "size";
  const std::uint64_t attempts = std::uint64_t{timeout_secs} * 5;
  for (std::uint64_t i = 0; i < attempts; ++i) {
    if (!co_await sleep_for(200ms)) co_return fail(AppError::internal("NBD wait cancelled"));
    auto text = read_text(size_file);
    auto sectors = text ? parse_count(*text) : std::nullopt;
    if (sectors && *sectors > 0) {
      std::uint64_t bytes = *sectors * 512;
      log().info("NBD device {} is ready, size={} bytes", device, bytes);
      co_return bytes;
    }
  }
  co_return fail(AppError::internal(
      fmt::format("NBD device {} did not become ready within {} seconds", device, timeout_secs)));
}

asio::awaitable<Result<void>> NbdManager::mark_connected() {
  auto session = co_await session_.write();
  if (!session || !*session) co_return fail(AppError::internal("No active NBD session"));
  (*session)->state = NbdState::Connected;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> NbdManager::disconnect_nbd_session() {
  auto setup = co_await setup_lock_.lock();
  if (!setup) co_return fail(AppError::internal("NBD teardown cancelled"));
  auto session = co_await session_.write();
  if (!session) co_return fail(AppError::internal("NBD teardown cancelled"));
  if (!*session) co_return fail(AppError::internal("No active NBD session"));
  auto& s = **session;
  s.state = NbdState::Disconnecting;
  if (auto kill = std::exchange(s.kill_tx, std::nullopt)) kill->send();
  std::vector<std::string> args{paths_.nbd_client, "-d", s.device};
  auto job = run_on(blocking_, std::move(args));
  auto ran = co_await std::move(job);
  if (!ran) log().warn("Failed to disconnect nbd-client: {}", os_error(ran.error()));
  log().info("NBD session disconnected: device={}", s.device);
  remove_socket_dir(s.bridge_socket);
  session->reset();
  co_return Result<void>{};
}

asio::awaitable<bool> NbdManager::is_active() {
  auto session = co_await session_.read();
  co_return session && session->has_value();
}

asio::awaitable<std::optional<NbdSessionInfo>> NbdManager::session_info() {
  auto session = co_await session_.read();
  if (!session || !*session) co_return std::nullopt;
  const auto& s = **session;
  co_return NbdSessionInfo{s.device, s.file_size, s.cdrom};
}

asio::awaitable<std::optional<fs::path>> NbdManager::bridge_socket() {
  auto session = co_await session_.read();
  if (!session || !*session) co_return std::nullopt;
  co_return (*session)->bridge_socket;
}

asio::awaitable<std::optional<pid_t>> NbdManager::client_pid() {
  auto session = co_await session_.read();
  if (!session || !*session || (*session)->client_pid <= 0) co_return std::nullopt;
  co_return (*session)->client_pid;
}

}  // namespace tessery::msd
