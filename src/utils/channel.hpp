#pragma once

#include "utils/notify.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tessery::utils {

enum class SendStatus { sent, full, timed_out, closed, cancelled };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> values;
  std::size_t senders = 1;
  bool closed = false;  // receiver gone or closed: no more sends
  std::weak_ptr<Waiter> receiver;
  std::vector<std::weak_ptr<Waiter>> blocked_senders;

  void wake_receiver() {
    if (auto w = receiver.lock()) w->notify.notify();
    receiver.reset();
  }
  // Every blocked sender races for the freed room; losers queue again. Senders rarely block.
  void wake_senders() { wake_all(blocked_senders); }
};

}  // namespace detail

template <class T>
class ChannelReceiver;

/// Sending side of a bounded multi-producer, single-consumer queue.
template <class T>
class ChannelSender {
public:
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    std::lock_guard lock{state_->mutex};
    ++state_->senders;
  }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() {
    if (!state_) return;
    std::lock_guard lock{state_->mutex};
    if (--state_->senders == 0) state_->wake_receiver();
  }

  /// Never waits. `value` is moved from only when the status is `sent`.
  SendStatus try_send(T&& value) const {
    std::lock_guard lock{state_->mutex};
    return push(value);
  }
  SendStatus try_send(const T& value) const { return try_send(T{value}); }

  /// Waits at most `timeout` for room; on `timed_out` the value is dropped.
  asio::awaitable<SendStatus> send(T value, std::chrono::steady_clock::duration timeout =
                                                std::chrono::steady_clock::duration::max()) const {
    auto deadline = timeout == std::chrono::steady_clock::duration::max()
                        ? std::chrono::steady_clock::time_point::max()
                        : std::chrono::steady_clock::now() + timeout;
    std::shared_ptr<Waiter> waiter;
    while (true) {
      {
        std::lock_guard lock{state_->mutex};
        auto status = push(value);
        if (status != SendStatus::full) co_return status;
        if (waiter) state_->blocked_senders.push_back(waiter);
      }
      if (!waiter) {
        waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        continue;  // queue it under the lock, then wait
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return SendStatus::timed_out;
      auto w = deadline == std::chrono::steady_clock::time_point::max()
                   ? (co_await waiter->notify.wait() ? Notify::Wait::notified : Notify::Wait::cancelled)
                   : co_await waiter->notify.wait_for(deadline - now);
      if (w == Notify::Wait::cancelled) co_return SendStatus::cancelled;
    }
  }

  bool is_closed() const {
    std::lock_guard lock{state_->mutex};
    return state_->closed;
  }

private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  SendStatus push(T& value) const {
    auto& s = *state_;
    if (s.closed) return SendStatus::closed;
    if (s.values.size() >= s.capacity) return SendStatus::full;
    s.values.push_back(std::move(value));
    s.wake_receiver();
    return SendStatus::sent;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver() {
    if (state_) close();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock{state_->mutex};
    return pop();
  }

  /// The next value; nullopt when every sender is gone and the queue is empty, or on cancellation.
  asio::awaitable<std::optional<T>> recv() {
    auto& s = *state_;
    std::shared_ptr<Waiter> waiter;
    while (true) {
      {
        std::lock_guard lock{s.mutex};
        if (auto v = pop()) co_return v;
        if (s.senders == 0) co_return std::nullopt;
        if (waiter) s.receiver = waiter;
      }
      if (!waiter) {
        waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        continue;
      }
      bool woken = co_await waiter->notify.wait();
      // A wake-up racing a cancellation (a lost `||`) must not consume a value nobody will see.
      if (!woken || co_await cancelled())
        co_return std::nullopt;
    }
  }

  /// Refuses further sends; values already queued can still be received.
  void close() {
    std::lock_guard lock{state_->mutex};
    state_->closed = true;
    state_->wake_senders();
  }

  std::size_t size() const {
    std::lock_guard lock{state_->mutex};
    return state_->values.size();
  }

private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  std::optional<T> pop() {
    auto& s = *state_;
    if (s.values.empty()) return std::nullopt;
    T v = std::move(s.values.front());
    s.values.pop_front();
    s.wake_senders();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>{state}, ChannelReceiver<T>{state}};
}

}  // namespace tessery::utils
