#pragma once

#include "error.hpp"
#include "utils/asio.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessery::extensions {

/// One child process with piped standard output and standard error. Dropping a child that still
/// runs kills it (SIGKILL) and reaps it, so no child outlives its owner and none is left a zombie;
/// a server that ends without dropping it (killed, crashed) takes the child with it.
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
  /// input inherited, standard output and standard error piped. The child is killed when the
  /// calling thread ends, with the server or not: call it from a thread that lives as long as
  /// the child may run.
  static Result<Spawned> spawn(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& extra_env);

  /// Absent once the exit has been collected.
  std::optional<std::uint32_t> pid() const;
  bool exit_collected() const { return pid_ < 0; }
  /// Asks without waiting: the system's exit text ("exit status: 1", "signal: 9") once the child
  /// has ended (collecting it), nothing while it runs.
  Result<std::optional<std::string>> try_wait();
  /// SIGKILL, then waits for the exit without holding a thread.
  asio::awaitable<Result<void>> kill_and_wait();

 private:
  void reap_now();

  int pid_ = -1;
  int pidfd_ = -1;
};

struct ChildProcess::Spawned {
  ChildProcess child;
  int stdout_fd = -1;  // read ends, close-on-exec and non-blocking; the caller owns them
  int stderr_fd = -1;
};

/// "exit status: N" or "signal: N", as a wait status reads.
std::string exit_status_text(int status);

}  // namespace tessery::extensions
