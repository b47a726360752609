#pragma once

#include "utils/notify.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

namespace tessery::utils {

/// Why a receive gave no value. `lagged` carries how many values the receiver missed; the next
/// receive continues with the oldest value still kept.
struct RecvError {
  enum class Kind { empty, lagged, closed, cancelled };
  Kind kind;
  std::uint64_t missed = 0;
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> values;
  std::uint64_t head = 0;  // sequence number of values.front()
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::vector<std::weak_ptr<Waiter>> waiting;

  std::uint64_t tail() const { return head + values.size(); }
  void wake_all() { utils::wake_all(waiting); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

/// Sending side of a bounded multi-consumer channel: every receiver sees every value sent after
/// it subscribed. The channel keeps the last `capacity` values; sending never waits.
template <class T>
class BroadcastSender {
public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock{state_->mutex};
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock{state_->mutex};
    if (--state_->senders == 0) state_->wake_all();
  }

  /// Returns the number of receivers that will see the value; with none it is dropped.
  std::size_t send(T&& value) const { return push([&] { return std::move(value); }); }
  /// Copies the value only when somebody will read it.
  std::size_t send(const T& value) const { return push([&] { return value; }); }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>{state_}; }

  std::size_t receiver_count() const {
    std::lock_guard lock{state_->mutex};
    return state_->receivers;
  }
  /// The receives waiting for the next value; one that ended leaves none behind.
  std::size_t waiting_count() const {
    std::lock_guard lock{state_->mutex};
    return state_->waiting.size();
  }

private:
  template <class Make>
  std::size_t push(Make&& make) const {
    auto& s = *state_;
    std::lock_guard lock{s.mutex};
    if (s.receivers == 0) return 0;
    s.values.push_back(make());
    if (s.values.size() > s.capacity) {
      s.values.pop_front();
      ++s.head;
    }
    s.wake_all();
    return s.receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

/// One reader of a broadcast channel; used by one task at a time.
template <class T>
class BroadcastReceiver {
public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)),
        next_(other.next_),
        keep_waiter_(other.keep_waiter_),
        kept_waiter_(std::move(other.kept_waiter_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock{state_->mutex};
    --state_->receivers;
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock{state_->mutex};
    return take();
  }

  /// Keeps the wait state from one receive to the next instead of making one per wait, for a
  /// receiver woken very often. The receiver is then awaited from one executor only and must go
  /// before that executor's io_context.
  void keep_wait_state() { keep_waiter_ = true; }

  /// Waits for the next value; `closed` once every sender is gone and all values are read.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    // A kept waiter may hold a stale wake-up (its last receive was cancelled): the loop then
    // looks once more and waits again.
    QueuedWait<detail::BroadcastState<T>> entry{state_, kept_waiter_};
    while (true) {
      {
        std::lock_guard lock{state_->mutex};
        auto r = take();
        if (r || r.error().kind != RecvError::Kind::empty) co_return r;
        if (entry.waiter) state_->waiting.push_back(entry.waiter);
      }
      if (!entry.waiter) {
        entry.waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        if (keep_waiter_) kept_waiter_ = entry.waiter;
        continue;  // queue it under the lock, after looking once more
      }
      bool woken = co_await entry.waiter->notify.wait();
      // A wake-up racing a cancellation (a lost `||`) must not consume a value nobody will see.
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (!woken || cancellation.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(RecvError{RecvError::Kind::cancelled});
    }
  }

private:
  template <class>
  friend class BroadcastSender;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock{state_->mutex};
    ++state_->receivers;
    next_ = state_->tail();
  }

  // Called with the state's mutex held.
  std::expected<T, RecvError> take() {
    auto& s = *state_;
    if (next_ < s.head) {
      auto missed = s.head - next_;
      next_ = s.head;
      return std::unexpected(RecvError{RecvError::Kind::lagged, missed});
    }
    if (next_ < s.tail()) return s.values[static_cast<std::size_t>(next_++ - s.head)];
    if (s.senders == 0) return std::unexpected(RecvError{RecvError::Kind::closed});
    return std::unexpected(RecvError{RecvError::Kind::empty});
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  bool keep_waiter_ = false;
  std::shared_ptr<Waiter> kept_waiter_;
};

}  // namespace tessery::utils
