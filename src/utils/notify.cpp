#include "utils/notify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tessery::utils {

// A channel of one empty message: thread-safe sends that coalesce, and receives that support
// per-operation cancellation (so they compose with timers).
struct Notify::Impl {
  explicit Impl(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Notify::Notify(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {}

void Notify::notify() const noexcept { impl_->channel.try_send(boost::system::error_code{}); }

asio::awaitable<bool> Notify::wait() const {
  auto impl = impl_;
  auto [ec] = co_await impl->channel.async_receive(use_tuple);
  co_return !ec;
}

asio::awaitable<Notify::Wait> Notify::wait_for(std::chrono::steady_clock::duration timeout) const {
  using namespace asio::experimental::awaitable_operators;
  auto impl = impl_;
  asio::steady_timer timer{co_await asio::this_coro::executor};
  timer.expires_after(timeout);
  auto result = co_await (impl->channel.async_receive(use_tuple) || timer.async_wait(use_tuple));
  if (result.index() == 0) co_return std::get<0>(std::get<0>(result)) ? Wait::cancelled : Wait::notified;
  co_return std::get<0>(std::get<1>(result)) ? Wait::cancelled : Wait::timed_out;
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace tessery::utils
