#pragma once

#include "utils/notify.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessery::utils {

/// Owns background tasks: each runs on a strand of its own, can be cancelled, and can be
/// awaited. Cancellation reaches a task at its next await, which then sees operation_aborted.
class TaskGroup {
public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  /// Cancels what is still running; the tasks end on their own executors.
  ~TaskGroup();

  /// `name` appears in the log when the task ends with an exception.
  void spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string name = "task");
  /// As `spawn`, on an executor that already runs one handler at a time (an io_context run by
  /// one thread): no strand of its own, whose lock every completion would take.
  void spawn_serial(asio::any_io_executor executor, asio::awaitable<void> task,
                    std::string name = "task");
  /// Asks every running task to stop.
  void cancel();
  /// True when every task has ended within `timeout`.
  asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout);
  std::size_t size() const;

private:
  struct Entry {
    explicit Entry(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;  // the task's serial executor
    asio::cancellation_signal signal;
    bool done = false;
  };
  struct State {
    std::mutex mutex;
    std::list<std::shared_ptr<Entry>> entries;
    std::vector<std::weak_ptr<Waiter>> waiting;
  };
  void start(std::shared_ptr<Entry> entry, asio::awaitable<void> task, std::string name);

  std::shared_ptr<State> state_;
};

}  // namespace tessery::utils
