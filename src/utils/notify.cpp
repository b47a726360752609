#include "utils/notify.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <vector>

namespace tessery::utils {

struct NotifyImplBase {
  virtual ~NotifyImplBase() = default;
  /// Takes out the waits of tasks on `context`, which is shutting down; dropping what comes back
  /// destroys them.
  virtual std::shared_ptr<void> take_waits(asio::execution_context& context) = 0;
};

namespace {

// A waiting task's handler is held by its Notify, and the task holds the Notify: when an
// io_context is destroyed with tasks still waiting, their handlers are dropped here, as the
// io_context drops everything else it has queued.
class WaitRegistry : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<NotifyImplBase>& impl) {
    std::lock_guard lock{mutex_};
    std::erase_if(waits_, [](auto& w) { return w.expired(); });
    waits_.push_back(impl);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<NotifyImplBase>> waits;
    {
      std::lock_guard lock{mutex_};
      waits.swap(waits_);
    }
    // All are taken out before any is destroyed: a task's frame can hold the last reference to
    // another Notify, whose waits would otherwise be destroyed inside it, one within the other.
    std::vector<std::shared_ptr<NotifyImplBase>> impls;
    std::vector<std::shared_ptr<void>> taken;
    for (auto& weak : waits)
      if (auto impl = weak.lock()) {
        taken.push_back(impl->take_waits(context()));
        impls.push_back(std::move(impl));
      }
    taken.clear();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<NotifyImplBase>> waits_;
};

}  // namespace

// The waiting tasks and the kept wake-up under one mutex. (Asio 1.81's channels, used here
// before, drop every send made after a cancelled receive until the next receive starts: a
// wake-up racing a cancellation or a time-out was lost.)
struct Notify::Impl final : NotifyImplBase {
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  using Work = asio::any_io_executor;
  struct Waiting {
    std::uint64_t id;
    Work work;  // the waiter's executor, kept busy while it waits
    Handler handler;
  };

  explicit Impl(asio::any_io_executor ex) : executor(std::move(ex)) {}

  // Never inline: the caller may be any thread, or the initiating function itself.
  static void complete(Work work, Handler handler, boost::system::error_code ec) {
    asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock{mutex};
    auto it = std::find_if(waiting.begin(), waiting.end(), [id](auto& w) { return w.id == id; });
    if (it == waiting.end()) return;  // already woken
    auto taken = std::move(*it);
    waiting.erase(it);
    lock.unlock();
    complete(std::move(taken.work), std::move(taken.handler), asio::error::operation_aborted);
  }

  std::shared_ptr<void> take_waits(asio::execution_context& context) override {
    auto taken = std::make_shared<std::list<Waiting>>();
    std::lock_guard lock{mutex};
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto next = std::next(it);
      if (&asio::query(it->work, asio::execution::context) == &context)
        taken->splice(taken->end(), waiting, it);
      it = next;
    }
    registered.erase(&context);
    return taken;
  }

  struct CancelWait {
    std::weak_ptr<Impl> impl;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
      if (auto alive = impl.lock()) alive->cancel(id);
    }
  };

  template <class Token>
  static auto async_wait(std::shared_ptr<Impl> impl, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [impl](auto raw) {
          Work work = asio::prefer(
              asio::any_io_executor{asio::get_associated_executor(raw, impl->executor)},
              asio::execution::outstanding_work.tracked);
          // The type-erased handler puts a cancellation state of its own into the task's slot:
          // ours goes into that one's.
          Handler handler{std::move(raw)};
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock{impl->mutex};
          if (impl->pending) {
            impl->pending = false;
            lock.unlock();
            complete(std::move(work), std::move(handler), {});
            return;
          }
          auto& context = asio::query(work, asio::execution::context);
          if (impl->registered.insert(&context).second)
            asio::use_service<WaitRegistry>(context).add(impl);
          auto id = ++impl->next_id;
          // Slots are used from the waiter's executor only, which is where this runs.
          if (slot.is_connected()) slot.template emplace<CancelWait>(impl, id);
          impl->waiting.push_back({id, std::move(work), std::move(handler)});
        },
        token);
  }

  asio::any_io_executor executor;  // for handlers that name no executor of their own
  std::mutex mutex;
  bool pending = false;
  std::uint64_t next_id = 0;
  // Oldest first. A list: its entries are never moved by assignment, which Asio 1.81's
  // any_completion_handler gets wrong (it wraps the handler it is assigned in another layer).
  std::list<Waiting> waiting;
  std::set<asio::execution_context*> registered;  // contexts whose registry knows this
};

Notify::Notify(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {}

void Notify::notify() const noexcept {
  std::unique_lock lock{impl_->mutex};
  if (impl_->waiting.empty()) {
    impl_->pending = true;
    return;
  }
  auto taken = std::move(impl_->waiting.front());
  impl_->waiting.pop_front();
  lock.unlock();
  Impl::complete(std::move(taken.work), std::move(taken.handler), {});
}

asio::awaitable<bool> Notify::wait() const {
  auto impl = impl_;
  auto [ec] = co_await Impl::async_wait(impl, use_tuple);
  co_return !ec;
}

asio::awaitable<Notify::Wait> Notify::wait_for(std::chrono::steady_clock::duration timeout) const {
  auto impl = impl_;
  asio::steady_timer timer{co_await asio::this_coro::executor};
  timer.expires_after(timeout);
  // Both results are looked at: a wake-up that lands just after the time-out still counts.
  auto [order, woken, timed] =
      co_await asio::experimental::make_parallel_group(Impl::async_wait(impl, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!woken) co_return Wait::notified;
  co_return timed ? Wait::cancelled : Wait::timed_out;
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace tessery::utils
