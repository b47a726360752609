#pragma once

#include "utils/asio.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace tessery::utils {

/// Threads for jobs that block (file-system calls, device reads, SQLite). Threads are started on
/// demand up to `max_threads` and end after `keep_alive` without work.
class BlockingPool {
public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  /// Runs `job` on a pool thread and resumes the caller on its own executor with the result. An
  /// exception of the job is rethrown in the caller. After `shutdown` a job is not started and the
  /// awaiting task is dropped. Trap: GCC 12 breaks a capturing lambda written inside the co_await
  /// expression; name the awaitable first (`auto job = pool.run(...); co_await std::move(job);`).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F job);

  /// Queues a job without waiting for it; false after shutdown.
  bool submit(std::move_only_function<void()> job);

  /// Refuses new jobs, drops queued ones and waits until every running job has returned.
  void shutdown();

  std::size_t thread_count() const;

private:
  void worker();
  void reap_locked();

  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> exited_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

namespace detail {
template <class R>
struct JobSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct JobSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&>> BlockingPool::run(F job) {
  using R = std::invoke_result_t<F&>;
  using Signature = typename detail::JobSignature<R>::type;
  // The job travels as a pointer: the awaitable's initiation copies its arguments.
  return asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
      [this](auto handler, F* raw) {
        auto job = std::unique_ptr<F>(raw);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        submit([job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr error;
          if constexpr (std::is_void_v<R>) {
            try {
              (*job)();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(work.get_executor(),
                       [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          } else {
            std::optional<R> result;
            try {
              result.emplace((*job)());
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(work.get_executor(), [handler = std::move(handler), error,
                                              result = std::move(result)]() mutable {
              std::move(handler)(error, result ? std::move(*result) : R{});
            });
          }
        });
      },
      asio::use_awaitable, new F(std::move(job)));
}

}  // namespace tessery::utils
