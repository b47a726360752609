#pragma once

#include "utils/asio.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tessery::utils {

/// Wakes one waiting task; a wake-up given while nobody waits is kept (at most one). The
/// building block of the channels and locks below.
class Notify {
public:
  enum class Wait { notified, timed_out, cancelled };

  /// Completions run on the waiter's own executor; `executor` serves a waiter that names none.
  explicit Notify(asio::any_io_executor executor);

  /// Thread-safe, never blocks.
  void notify() const noexcept;
  /// False when the waiting task was cancelled.
  asio::awaitable<bool> wait() const;
  asio::awaitable<Wait> wait_for(std::chrono::steady_clock::duration timeout) const;

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

/// Whether the calling task has been asked to stop.
asio::awaitable<bool> cancelled();

/// The state a blocked task leaves in a channel's or lock's queue. The waiting task owns it for
/// one wait; queues hold weak references, so no wait state outlives its io_context. Fields other
/// than `notify` are guarded by the queue owner's mutex.
struct Waiter {
  explicit Waiter(asio::any_io_executor executor) : notify(std::move(executor)) {}
  Notify notify;
  bool granted = false;
  std::size_t permits = 0;
};

/// Wakes every waiter still alive and empties the list.
inline void wake_all(std::vector<std::weak_ptr<Waiter>>& waiting) {
  for (auto& weak : waiting)
    if (auto w = weak.lock()) w->notify.notify();
  waiting.clear();
}

/// A wait's entry in the `waiting` list of a channel's `State` (guarded by its `mutex`), taken
/// out when the wait ends, however it ends (woken, cancelled, its frame destroyed): a list that
/// is seldom or never woken would otherwise keep one entry, and the waiter's memory with it, per
/// wait ever made. Holds the state itself: a task's frame may be destroyed after the receiver
/// it waited on.
template <class State>
struct QueuedWait {
  std::shared_ptr<State> state;
  std::shared_ptr<Waiter> waiter;
  ~QueuedWait() {
    if (!waiter) return;
    std::lock_guard lock{state->mutex};
    std::erase_if(state->waiting, [&](const std::weak_ptr<Waiter>& w) {
      return w.expired() || (!w.owner_before(waiter) && !waiter.owner_before(w));
    });
  }
};

}  // namespace tessery::utils
