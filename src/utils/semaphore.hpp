#pragma once

#include "utils/notify.hpp"

#include <deque>
#include <memory>
#include <mutex>

namespace tessery::utils {

/// A fair (first come, first served) counting semaphore for tasks. A waiter asking for more
/// permits than are free blocks those behind it, so writers of the rw-lock are not starved.
class AsyncSemaphore {
public:
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  /// False when the task was cancelled while waiting; then no permit is held.
  asio::awaitable<bool> acquire(std::size_t permits = 1);
  bool try_acquire(std::size_t permits = 1);
  void release(std::size_t permits = 1);
  std::size_t available() const;

private:
  void grant_locked();

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::weak_ptr<Waiter>> queue_;
};

/// A lock that may be held across awaits. The guard unlocks when it goes.
class AsyncMutex {
public:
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
    /// False only when the waiting task was cancelled.
    explicit operator bool() const { return lock_ != nullptr; }
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->sem_.release();
    }

  private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* lock) : lock_(lock) {}
    AsyncMutex* lock_ = nullptr;
  };

  AsyncMutex() : sem_(1) {}
  asio::awaitable<Guard> lock();
  Guard try_lock() { return sem_.try_acquire() ? Guard{this} : Guard{}; }

private:
  AsyncSemaphore sem_;
};

}  // namespace tessery::utils
