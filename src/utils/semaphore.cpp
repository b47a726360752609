#include "utils/semaphore.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tessery::utils {

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : available_(permits) {}

bool AsyncSemaphore::try_acquire(std::size_t permits) {
  std::lock_guard lock{mutex_};
  if (!queue_.empty() || available_ < permits) return false;
  available_ -= permits;
  return true;
}

asio::awaitable<bool> AsyncSemaphore::acquire(std::size_t permits) {
  if (try_acquire(permits)) co_return true;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->permits = permits;
  {
    std::lock_guard lock{mutex_};
    queue_.push_back(waiter);
    grant_locked();  // permits may have come back since try_acquire
  }
  while (true) {
    {
      std::lock_guard lock{mutex_};
      if (waiter->granted) co_return true;
    }
    if (co_await waiter->notify.wait()) continue;
    // Cancelled: give back what may have been granted meanwhile, or leave the queue.
    std::lock_guard lock{mutex_};
    if (waiter->granted) {
      available_ += permits;
    } else {
      std::erase_if(queue_, [&](const std::weak_ptr<Waiter>& w) { return w.lock() == waiter; });
    }
    grant_locked();
    co_return false;
  }
}

void AsyncSemaphore::release(std::size_t permits) {
  std::lock_guard lock{mutex_};
  available_ += permits;
  grant_locked();
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock{mutex_};
  return available_;
}

void AsyncSemaphore::grant_locked() {
  while (!queue_.empty()) {
    auto w = queue_.front().lock();
    if (w && w->permits > available_) break;
    queue_.pop_front();
    if (!w) continue;  // its task is gone
    available_ -= w->permits;
    w->granted = true;
    w->notify.notify();
  }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // GCC 12 miscompiles a co_await in an if condition followed by co_return here.
  bool acquired = co_await sem_.acquire(1);
  co_return acquired ? Guard{this} : Guard{};
}

}  // namespace tessery::utils
