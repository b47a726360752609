#include "utils/blocking_pool.hpp"

#include <algorithm>

namespace tessery::utils {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration keep_alive)
    : max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lock{mutex_};
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_.size() - exited_.size() >= max_threads_) {
    cv_.notify_one();
    return true;
  }
  reap_locked();
  threads_.emplace_back([this] { worker(); });
  return true;
}

void BlockingPool::worker() {
  std::unique_lock lock{mutex_};
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, keep_alive_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go on this thread, outside the lock
    lock.lock();
  }
  exited_.push_back(std::this_thread::get_id());
}

// Joins threads that have left their loop; they end without taking the lock again.
void BlockingPool::reap_locked() {
  for (auto id : exited_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  exited_.clear();
}

void BlockingPool::shutdown() {
  std::list<std::thread> threads;
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock{mutex_};
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
    exited_.clear();
    cv_.notify_all();
  }
  dropped.clear();
  for (auto& t : threads) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock{mutex_};
  return threads_.size() - exited_.size();
}

}  // namespace tessery::utils
