#pragma once

#include "utils/semaphore.hpp"

#include <limits>
#include <utility>

namespace tessery::utils {

/// A read-write lock for tasks over a value: many readers or one writer, in arrival order, so a
/// waiting writer holds back later readers. Guards may be held across awaits.
template <class T>
class AsyncRwLock {
  static constexpr std::size_t kMaxReaders = std::numeric_limits<std::uint32_t>::max();

public:
  template <bool Write>
  class [[nodiscard]] Guard {
  public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    explicit operator bool() const { return lock_ != nullptr; }
    auto& operator*() const {
      if constexpr (Write) return lock_->value_;
      else return std::as_const(lock_->value_);
    }
    auto* operator->() const { return &**this; }
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->sem_.release(Write ? kMaxReaders : 1);
    }

  private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_ = nullptr;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  explicit AsyncRwLock(T value = T{}) : sem_(kMaxReaders), value_(std::move(value)) {}

  /// An empty guard means the waiting task was cancelled.
  // GCC 12 miscompiles a co_await in an if condition followed by co_return here: keep the
  // result in a local first.
  asio::awaitable<ReadGuard> read() {
    bool acquired = co_await sem_.acquire(1);
    co_return acquired ? ReadGuard{this} : ReadGuard{};
  }
  asio::awaitable<WriteGuard> write() {
    bool acquired = co_await sem_.acquire(kMaxReaders);
    co_return acquired ? WriteGuard{this} : WriteGuard{};
  }
  ReadGuard try_read() { return sem_.try_acquire(1) ? ReadGuard{this} : ReadGuard{}; }
  WriteGuard try_write() { return sem_.try_acquire(kMaxReaders) ? WriteGuard{this} : WriteGuard{}; }

private:
  AsyncSemaphore sem_;
  T value_;
};

}  // namespace tessery::utils
