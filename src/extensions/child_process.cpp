#include "extensions/child_process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace tessery::extensions {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// pidfds let a kill never reach a recycled pid and let the exit be awaited on the reactor.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

void send_kill(int pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return;
#endif
  ::kill(pid, SIGKILL);
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// In the child of a fork in a threaded process: system calls only, no allocation, no lock.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, int out,
                             int err, int report, pid_t parent, rlim_t max_files) {
  // Ends with the server however it ends (even SIGKILL or the out-of-memory killer), so that no
  // program runs on unwatched. Sent when the thread that forked ends: the caller's contract. The
  // server may have ended before the request took effect.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  // Not only ours: a library's descriptor opened without close-on-exec must not reach the child.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (rlim_t fd = 3; fd < max_files && fd < (1U << 20); ++fd)
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reap_now();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap_now(); }

void ChildProcess::reap_now() {
  if (pid_ > 0) {
    send_kill(pid_, pidfd_);
    // A killed child ends at once; this wait only collects it.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
}

Result<ChildProcess::Spawned> ChildProcess::spawn(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::io(last_error()));
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::io(last_error()));
  err.read = fds[0], err.write = fds[1];

  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) {
    std::string_view entry{*e};
    bool replaced = false;
    for (const auto& [name, value] : extra_env)
      if (entry.starts_with(name + "=")) replaced = true;
    if (!replaced) env_texts.emplace_back(entry);
  }
  for (const auto& [name, value] : extra_env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_texts) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(AppError::io(last_error()));
  Pipe exec_report{report[0], report[1]};
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const pid_t parent = ::getpid();
  // fork, not posix_spawn: the parent-death signal can only be asked for in the child itself.
  pid_t pid = ::fork();
  if (pid < 0) return fail(AppError::io(last_error()));
  if (pid == 0)
    exec_child(program.c_str(), argv.data(), envp.data(), out.write, err.write, exec_report.write,
               parent, files.rlim_cur);
  ::close(std::exchange(exec_report.write, -1));
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(exec_report.read, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(AppError::io(std::error_code{exec_error, std::generic_category()}));
  }

  Spawned spawned;
  spawned.child.pid_ = pid;
  spawned.child.pidfd_ = open_pidfd(pid);
  if (spawned.child.pidfd_ >= 0) ::fcntl(spawned.child.pidfd_, F_SETFD, FD_CLOEXEC);
  for (int fd : {out.read, err.read}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  spawned.stdout_fd = std::exchange(out.read, -1);
  spawned.stderr_fd = std::exchange(err.read, -1);
  return spawned;
}

std::optional<std::uint32_t> ChildProcess::pid() const {
  if (pid_ <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(pid_);
}

Result<std::optional<std::string>> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::optional<std::string>{};
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got < 0) return fail(AppError::io(last_error()));
  if (got == 0) return std::optional<std::string>{};
  pid_ = -1;
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  return std::optional<std::string>{exit_status_text(status)};
}

asio::awaitable<Result<void>> ChildProcess::kill_and_wait() {
  if (pid_ <= 0) co_return Result<void>{};
  send_kill(pid_, pidfd_);
  if (pidfd_ >= 0) {
    // A pidfd turns readable when the process has ended.
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor watch{executor, ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0)};
    auto [ec] =
        co_await watch.async_wait(asio::posix::descriptor_base::wait_read, utils::use_tuple);
    if (ec == asio::error::operation_aborted) co_return fail(AppError::io(ec));
  }
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  if (got < 0) co_return fail(AppError::io(last_error()));
  co_return Result<void>{};
}

}  // namespace tessery::extensions
