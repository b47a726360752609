#include "device_info_broadcaster.hpp"

#include "utils/channel.hpp"
#include "utils/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tessery {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery");
  return *logger;
}

// A plain trigger has no topic; a lag report names the forwarder's topic and the missed count.
struct Trigger {
  const char* topic = nullptr;
  std::uint64_t missed = 0;
};

// Bounded where the triggers need no bound: once it holds a trigger the broadcaster is pending
// anyway, so a trigger refused by a full queue loses nothing.
constexpr std::size_t kTriggerQueue = 256;

template <class T>
asio::awaitable<void> forward(utils::BroadcastReceiver<T> rx, utils::ChannelSender<Trigger> tx,
                              const char* topic) {
  while (true) {
    auto message = co_await rx.recv();
    if (message) {
      if (tx.try_send(Trigger{}) == utils::SendStatus::closed) co_return;
      continue;
    }
    auto kind = message.error().kind;
    if (kind != utils::RecvError::Kind::lagged) co_return;  // bus gone or cancelled
    if (tx.try_send(Trigger{topic, message.error().missed}) == utils::SendStatus::closed) co_return;
  }
}

asio::awaitable<void> broadcast_loop(utils::ChannelReceiver<Trigger> rx, SnapshotPublisher publish,
                                     std::chrono::milliseconds debounce) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  auto last_broadcast = Clock::now() - debounce;
  bool dirty = false;
  asio::steady_timer timer{co_await asio::this_coro::executor};
  while (true) {
    std::optional<Trigger> trigger;
    bool ran_out = false;
    if (!dirty) {
      trigger = co_await rx.recv();
    } else {
      auto now = Clock::now();
      auto elapsed = now >= last_broadcast
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(now - last_broadcast)
                         : std::chrono::milliseconds::zero();
      timer.expires_after(std::max(debounce - elapsed, std::chrono::milliseconds::zero()));
      auto first = co_await (rx.recv() || timer.async_wait(utils::use_tuple));
      if (first.index() == 0)
        trigger = std::get<0>(first);
      else
        ran_out = !std::get<0>(std::get<1>(first));
    }
    bool stop = co_await utils::cancelled();
    if (stop) co_return;
    if (ran_out) {
      co_await publish();
      log().trace("Broadcasted DeviceInfo (debounced)");
      last_broadcast = Clock::now();
      dirty = false;
      continue;
    }
    if (!trigger) {
      log().info("Event bus closed, stopping DeviceInfo broadcaster");
      co_return;
    }
    if (trigger->topic)
      log().warn("DeviceInfo broadcaster lagged by {} events on topic {}", trigger->missed, trigger->topic);
    dirty = true;
  }
}

}  // namespace

void spawn_device_info_broadcaster(const EventBus& bus, SnapshotPublisher publish,
                                   utils::TaskGroup& tasks, asio::any_io_executor executor,
                                   std::chrono::milliseconds debounce) {
  auto [tx, rx] = utils::make_channel<Trigger>(kTriggerQueue);
  for (const char* topic : {"stream.state_changed", "stream.config_applied", "stream.mode_ready"}) {
    auto subscription = bus.subscribe(topic);
    if (!subscription) {
      log().warn("DeviceInfo broadcaster missing topic subscription: {}", topic);
      continue;
    }
    tasks.spawn(executor, forward(std::move(*subscription), tx, topic), "device-info forwarder");
  }
  tasks.spawn(executor, forward(bus.subscribe_device_info_dirty(), tx, "device_info_dirty"),
              "device-info forwarder");
  { auto own = std::move(tx); }
  tasks.spawn(executor, broadcast_loop(std::move(rx), std::move(publish), debounce),
              "device-info broadcaster");
  log().info("DeviceInfo broadcaster task started (debounce: {}ms)", debounce.count());
}

}  // namespace tessery
