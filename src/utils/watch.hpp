#pragma once

#include "utils/notify.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tessery::utils {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_alive = true;
  std::vector<std::weak_ptr<Waiter>> waiting;

  void wake_all() { utils::wake_all(waiting); }
};

}  // namespace detail

template <class T>
class WatchReceiver;

/// Holds one latest value; receivers see the newest value, never a queue of old ones.
template <class T>
class WatchSender {
public:
  explicit WatchSender(T initial = T{})
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock{state_->mutex};
    state_->sender_alive = false;
    state_->wake_all();
  }

  /// Stores the value only while somebody listens; false (value dropped) with no receiver.
  bool send(T value) const {
    std::lock_guard lock{state_->mutex};
    if (state_->receivers == 0) return false;
    store(std::move(value));
    return true;
  }
  /// Stores the value whether or not anybody listens; returns the previous one.
  T send_replace(T value) const {
    std::lock_guard lock{state_->mutex};
    T old = std::exchange(state_->value, std::move(value));
    ++state_->version;
    state_->wake_all();
    return old;
  }

  T borrow() const {
    std::lock_guard lock{state_->mutex};
    return state_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>{state_}; }
  std::size_t receiver_count() const {
    std::lock_guard lock{state_->mutex};
    return state_->receivers;
  }
  /// The waits queued for the next value.
  std::size_t waiting_count() const {
    std::lock_guard lock{state_->mutex};
    return state_->waiting.size();
  }

private:
  void store(T value) const {
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) { seen_ = other.seen_; }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock{state_->mutex};
    --state_->receivers;
  }

  T borrow() const {
    std::lock_guard lock{state_->mutex};
    return state_->value;
  }
  /// The current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock{state_->mutex};
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock{state_->mutex};
    return seen_ != state_->version;
  }

  /// Waits until a value newer than the last seen one is stored and marks it seen; false when the
  /// sender is gone (and nothing new is left) or the task was cancelled.
  asio::awaitable<bool> changed() {
    QueuedWait<detail::WatchState<T>> entry{state_, nullptr};
    while (true) {
      {
        std::lock_guard lock{state_->mutex};
        if (seen_ != state_->version) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
        if (entry.waiter) state_->waiting.push_back(entry.waiter);
      }
      if (!entry.waiter) {
        entry.waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        continue;
      }
      bool woken = co_await entry.waiter->notify.wait();
      if (!woken || co_await cancelled())
        co_return false;
    }
  }

private:
  template <class>
  friend class WatchSender;

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock{state_->mutex};
    ++state_->receivers;
    seen_ = state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace tessery::utils
