/*
 * Runs coroutines as background tasks that can be counted, cancelled and awaited together. Each
 * task has an entry in a state shared by the group, the completion handlers and the pending waits,
 * so those can finish after the group is gone. The mutex guards the entry and waiter lists; the
 * done flag is touched only on the entry's own executor. An entry leaves the list after its task
 * has ended, and the last to leave wakes the waiters.
 */
#include "utils/task_group.hpp"

#include "utils/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tessery::utils {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string name) {
  start(std::make_shared<Entry>(asio::make_strand(std::move(executor))), std::move(task),
        std::move(name));
}

void TaskGroup::spawn_serial(asio::any_io_executor executor, asio::awaitable<void> task,
                             std::string name) {
  start(std::make_shared<Entry>(std::move(executor)), std::move(task), std::move(name));
}

void TaskGroup::start(std::shared_ptr<Entry> entry, asio::awaitable<void> task, std::string name) {
  {
    std::lock_guard lock{state_->mutex};
    // Listed before the task is spawned, so `size` and `wait` count it from the start and its
    // completion finds an entry to remove.
    state_->entries.push_back(entry);
  }
  auto on_done = [state = state_, entry, name = std::move(name)](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        // A cancelled task sees operation_aborted at its next await: that is how it stops.
        if (e.code() != asio::error::operation_aborted)
          get_logger("tessery::utils::task_group")->error("Task {} ended with an exception: {}", name, e.what());
      } catch (const std::exception& e) {
        get_logger("tessery::utils::task_group")->error("Task {} ended with an exception: {}", name, e.what());
      } catch (...) {
        get_logger("tessery::utils::task_group")->error("Task {} ended with an exception", name);
      }
    }
    // The signal is released after this handler returns, never inside it.
    asio::post(entry->strand, [state, entry] {
      std::lock_guard lock{state->mutex};
      entry->done = true;
      state->entries.remove(entry);
      if (state->entries.empty()) wake_all(state->waiting);
    });
  };
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->signal.slot(), std::move(on_done)));
}

void TaskGroup::cancel() {
  std::lock_guard lock{state_->mutex};
  // Slots are not thread-safe: each signal is emitted on its task's own strand.
  for (auto& entry : state_->entries)
    asio::post(entry->strand, [entry] {
      // This can run after the task has ended; the flag, set on the same executor, then stops the
      // emit.
      if (!entry->done) entry->signal.emit(asio::cancellation_type::terminal);
    });
}

// Looks at the list again after each wake-up, since a task may have been spawned meanwhile, and
// queues again, since `wake_all` empties the list. A timeout of zero is a plain check.
asio::awaitable<bool> TaskGroup::wait(std::chrono::steady_clock::duration timeout) {
  auto state = state_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  while (true) {
    {
      std::lock_guard lock{state->mutex};
      if (state->entries.empty()) co_return true;
      std::erase_if(state->waiting, [](auto& w) { return w.expired(); });
      state->waiting.push_back(waiter);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (co_await waiter->notify.wait_for(deadline - now) == Notify::Wait::cancelled) break;
  }
  // A last look, so tasks that ended just as the time ran out still count.
  std::lock_guard lock{state->mutex};
  co_return state->entries.empty();
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock{state_->mutex};
  return state_->entries.size();
}

}  // namespace tessery::utils
