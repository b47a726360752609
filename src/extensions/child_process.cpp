#include "extensions/child_process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

// What follows runs in the child of a fork in a threaded process: system calls only, no
// allocation, no lock.

[[noreturn]] void fail_child(int report) {
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// Not only ours: a library's descriptor opened without close-on-exec must not reach the child.
void close_on_exec_from_3(rlim_t max_files) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (rlim_t fd = 3; fd < max_files && fd < (1U << 20); ++fd)
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

void default_signals() {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The keeper leads a new group and keeps only the read end of its lifeline; the server's own
// executable again, so it holds none of the server's memory.
[[noreturn]] void exec_keeper(char* const* argv, char* const* envp, int watched, int report,
                              rlim_t max_files) {
  if (::setpgid(0, 0) != 0) fail_child(report);
  close_on_exec_from_3(max_files);
  if (::fcntl(watched, F_SETFD, 0) != 0) fail_child(report);
  default_signals();
  ::execve("/proc/self/exe", argv, envp);
  fail_child(report);
}

[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, int out,
                             int err, int report, pid_t parent, pid_t group, rlim_t max_files) {
  // Ends with the server however it ends (even SIGKILL or the out-of-memory killer), so that no
  // program runs on unwatched. Sent when the thread that forked ends: the caller's contract. The
  // server may have ended before the request took effect. What the program starts is ended by
  // the keeper of its group.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  if (::setpgid(0, group) != 0) fail_child(report);
  if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) fail_child(report);
  close_on_exec_from_3(max_files);
  default_signals();
  ::execve(program, argv, envp);
  fail_child(report);
}

// Zero once the child has reached its exec (the report pipe closes with it), else its errno.
int exec_outcome(int report_read) {
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(report_read, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  return got > 0 ? exec_error : 0;
}

void reap(int pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

void run_group_keeper_if_asked(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], kGroupKeeperArg) != 0) return;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(argv[2], &end, 10);
  struct stat st {};
  // Only as the leader of a group of its own, watching a pipe: the kill below reaches nothing else.
  if (errno != 0 || *end != '\0' || fd < 0 || fd > INT_MAX || ::getpgrp() != ::getpid() ||
      ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode))
    ::_exit(2);
  // A program may signal its own group (a shell's "kill 0"): that must not end the keeper first.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTSTP,
                  SIGTTIN, SIGTTOU})
    ::signal(sig, SIG_IGN);
  // Only the server holds the write end: end of file means it closed it (the program's exit was
  // collected, or it was stopped) or it died, however.
  char byte;
  ssize_t n;
  while ((n = ::read(static_cast<int>(fd), &byte, 1)) > 0 || (n < 0 && errno == EINTR)) {
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      keeper_(std::exchange(other.keeper_, -1)),
      lifeline_(std::exchange(other.lifeline_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reap_now();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    keeper_ = std::exchange(other.keeper_, -1);
    lifeline_ = std::exchange(other.lifeline_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap_now(); }

void ChildProcess::reap_now() {
  if (pid_ > 0) {
    send_kill(pid_, pidfd_);
    if (keeper_ > 0) ::kill(-keeper_, SIGKILL);
    // A killed child ends at once; this wait only collects it.
    reap(pid_);
  }
  pid_ = -1;
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  end_group();
}

// The keeper is collected only after the group's last signal: until then its process id cannot
// name anyone else's group.
void ChildProcess::end_group() {
  if (keeper_ > 0) {
    ::kill(-keeper_, SIGKILL);
    reap(keeper_);
  }
  keeper_ = -1;
  if (lifeline_ >= 0) ::close(std::exchange(lifeline_, -1));
}

Result<ChildProcess::Spawned> ChildProcess::spawn(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  Pipe out, err, lifeline;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::io(last_error()));
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::io(last_error()));
  err.read = fds[0], err.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::io(last_error()));
  lifeline.read = fds[0], lifeline.write = fds[1];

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

  // The keeper gets the server's environment without the program's secrets.
  std::string keeper_texts[] = {"tessery", kGroupKeeperArg, std::to_string(lifeline.read)};
  char* keeper_argv[] = {keeper_texts[0].data(), keeper_texts[1].data(), keeper_texts[2].data(),
                         nullptr};

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const pid_t parent = ::getpid();

  Spawned spawned;
  auto& child = spawned.child;
  {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(AppError::io(last_error()));
    Pipe keeper_report{report[0], report[1]};
    pid_t keeper = ::fork();
    if (keeper < 0) return fail(AppError::io(last_error()));
    if (keeper == 0)
      exec_keeper(keeper_argv, environ, lifeline.read, keeper_report.write, files.rlim_cur);
    ::close(std::exchange(keeper_report.write, -1));
    ::close(std::exchange(lifeline.read, -1));
    if (int e = exec_outcome(keeper_report.read)) {
      reap(keeper);
      return fail(AppError::io(std::error_code{e, std::generic_category()}));
    }
    // From here on, dropping `child` ends the group.
    child.keeper_ = keeper;
    child.lifeline_ = std::exchange(lifeline.write, -1);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(AppError::io(last_error()));
  Pipe exec_report{report[0], report[1]};
  // fork, not posix_spawn: the parent-death signal can only be asked for in the child itself.
  pid_t pid = ::fork();
  if (pid < 0) return fail(AppError::io(last_error()));
  if (pid == 0)
    exec_child(program.c_str(), argv.data(), envp.data(), out.write, err.write, exec_report.write,
               parent, child.keeper_, files.rlim_cur);
  ::close(std::exchange(exec_report.write, -1));
  if (int e = exec_outcome(exec_report.read)) {
    reap(pid);
    return fail(AppError::io(std::error_code{e, std::generic_category()}));
  }

  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  if (child.pidfd_ >= 0) ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
  for (int fd : {out.read, err.read}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  spawned.stdout_fd = std::exchange(out.read, -1);
  spawned.stderr_fd = std::exchange(err.read, -1);
  return spawned;
}

std::optional<std::uint32_t> ChildProcess::pid() const {
  if (pid_ <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(pid_);
}

std::optional<std::uint32_t> ChildProcess::group() const {
  if (keeper_ <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(keeper_);
}

Result<std::optional<std::string>> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::optional<std::string>{};
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got < 0) return fail(AppError::io(last_error()));
  if (got == 0) return std::optional<std::string>{};
  pid_ = -1;
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  // What the program started would otherwise hold its output pipes and run on unwatched.
  end_group();
  return std::optional<std::string>{exit_status_text(status)};
}

asio::awaitable<Result<void>> ChildProcess::kill_and_wait() {
  if (pid_ <= 0) {
    end_group();
    co_return Result<void>{};
  }
  if (keeper_ > 0) ::kill(-keeper_, SIGKILL);
  // The program itself too, should it have left its group.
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
  end_group();
  if (got < 0) co_return fail(AppError::io(last_error()));
  co_return Result<void>{};
}

}  // namespace tessery::extensions
