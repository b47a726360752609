#pragma once

#include "utils/asio.hpp"
#include "utils/blocking_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessery {

/// A failure that ends the process: its message, then the chain of causes, nearest first.
struct MainError {
  std::string message;
  std::vector<std::string> causes;
};

/// "Error: message", then "Caused by:" and the causes, as written to standard error.
std::string format_main_error(const MainError& error);

/// The CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();

/// The asynchronous runtime: the shared io_context run by one worker per CPU, one single-threaded
/// io_context per CPU for client connections, and the blocking pool.
class Runtime {
 public:
  explicit Runtime(unsigned workers = available_cpus());
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor() { return io_.get_executor(); }
  /// The executor for one new connection, each thread's in turn (thread-safe). Everything a
  /// connection awaits completes on that one thread: no hand-over between threads, no lock
  /// contention inside the io_context.
  asio::any_io_executor connection_executor();
  utils::BlockingPool& blocking() { return blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

  /// Runs `main` on the workers and waits on the calling thread until it returns.
  std::expected<void, MainError> block_on(asio::awaitable<std::expected<void, MainError>> main);

  /// Stops the workers (unfinished tasks are dropped at their suspension point), then waits for
  /// every running blocking job.
  void shutdown();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  struct ConnectionThread {
    ConnectionThread();
    asio::io_context io;
    WorkGuard work;
    std::thread thread;
  };

  asio::io_context io_;
  WorkGuard work_;
  utils::BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<ConnectionThread>> connection_threads_;
  std::atomic<std::size_t> next_connection_{0};
  bool stopped_ = false;
};

/// Prepares the process before anything else: the allocator's retention bounded, SIGPIPE
/// ignored, closed standard descriptors reopened on /dev/null. Returns false when /dev/null
/// cannot be opened.
bool prepare_process();

}  // namespace tessery
