#pragma once

#include "utils/asio.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace tessery::web {

/// Times a plain connection's waits without a timer per operation: Beast's stream arms and
/// cancels one around every read and write, which costs more than a small request itself. One
/// timer is armed for the earliest deadline and, when it fires, moved on to the current one.
class DeadlineWatch {
 public:
  using SteadyClock = std::chrono::steady_clock;

  /// Runs on `executor`, which must be the one the socket's operations complete on.
  DeadlineWatch(asio::any_io_executor executor, asio::ip::tcp::socket& socket)
      : timer_(std::move(executor)), state_(std::make_shared<State>()) {
    state_->socket = &socket;
    state_->timer = &timer_;
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;
  // The timer's handler may already be queued: it finds the state cleared.
  ~DeadlineWatch() {
    state_->socket = nullptr;
    state_->timer = nullptr;
    timer_.cancel();
  }
  /// Past `timeout` from now, the socket's pending operations are cancelled.
  void begin(SteadyClock::duration timeout) {
    state_->deadline = SteadyClock::now() + timeout;
    if (!state_->armed || state_->deadline < state_->armed_for) arm(state_);
  }
  void end() { state_->deadline = SteadyClock::time_point::max(); }

 private:
  struct State {
    asio::ip::tcp::socket* socket = nullptr;
    asio::steady_timer* timer = nullptr;
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    SteadyClock::time_point armed_for;
    bool armed = false;
    std::uint64_t generation = 0;  // a wait replaced by an earlier one is not the current one
  };
  static void arm(std::shared_ptr<State> state) {
    state->armed = true;
    state->armed_for = state->deadline;
    auto generation = ++state->generation;
    state->timer->expires_at(state->deadline);
    state->timer->async_wait([state, generation](const boost::system::error_code& ec) {
      if (!state->timer || generation != state->generation) return;
      state->armed = false;
      if (ec || state->deadline == SteadyClock::time_point::max()) return;
      if (SteadyClock::now() >= state->deadline) {
        state->deadline = SteadyClock::time_point::max();
        boost::system::error_code ignored;
        state->socket->cancel(ignored);
        return;
      }
      arm(state);
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace tessery::web
