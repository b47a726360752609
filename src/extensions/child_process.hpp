#pragma once

#include "error.hpp"
#include "utils/asio.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessery::extensions {

/// The hidden command line of the group keeper: the server's own executable, run with this
/// argument and the number of the descriptor it watches.
inline constexpr const char* kGroupKeeperArg = "--extension-group-keeper";

/// When `argv` asks for the group keeper, runs it and never returns; otherwise returns at once.
/// Called first thing in `main` of every executable that starts programs.
void run_group_keeper_if_asked(int argc, char** argv);

/// One child process with piped standard output and standard error, in a process group of its
/// own with whatever it starts. Dropping a child that still runs kills the group (SIGKILL) and
/// reaps it, so no child outlives its owner and none is left a zombie; a server that ends without
/// dropping it (killed, crashed) takes the child with it, and the group's keeper (a small process
/// that leads the group and watches a pipe only the server holds) ends the rest of the group.
class ChildProcess {
 public:
  struct Spawned;

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// Runs `program` with `args` (no shell), the server's environment plus `extra_env`, standard
  /// input inherited, standard output and standard error piped, in a new process group led by a
  /// keeper. The child is killed when the calling thread ends, with the server or not: call it
  /// from a thread that lives as long as the child may run.
  static Result<Spawned> spawn(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& extra_env);

  /// Absent once the exit has been collected.
  std::optional<std::uint32_t> pid() const;
  bool exit_collected() const { return pid_ < 0; }
  /// Asks without waiting: the system's exit text ("exit status: 1", "signal: 9") once the child
  /// has ended (collecting it), nothing while it runs.
  Result<std::optional<std::string>> try_wait();
  /// SIGKILL to the whole group, then waits for the program's exit without holding a thread.
  asio::awaitable<Result<void>> kill_and_wait();
  /// The process group of the program and what it starts (the keeper's process id); absent once
  /// the group has been ended.
  std::optional<std::uint32_t> group() const;

 private:
  void reap_now();
  void end_group();

  int pid_ = -1;
  int pidfd_ = -1;
  int keeper_ = -1;    // leads the group; unreaped while the group may be signalled
  int lifeline_ = -1;  // write end of the keeper's pipe: its closing ends the group
};

struct ChildProcess::Spawned {
  ChildProcess child;
  int stdout_fd = -1;  // read ends, close-on-exec and non-blocking; the caller owns them
  int stderr_fd = -1;
};

/// "exit status: N" or "signal: N", as a wait status reads.
std::string exit_status_text(int status);

}  // namespace tessery::extensions
