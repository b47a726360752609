#include "web/event_websocket.hpp"

#include "utils/channel.hpp"
#include "utils/json_depth.hpp"
#include "utils/log.hpp"
#include "utils/task_group.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

namespace tessery::web {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::ws");
  return *logger;
}

constexpr auto kPingPeriod = 30s;

struct LagNotice {
  std::string topic;
  std::uint64_t missed = 0;
};
using Outgoing = std::variant<SystemEvent, LagNotice>;
using OutgoingTx = utils::ChannelSender<Outgoing>;
using OutgoingRx = utils::ChannelReceiver<Outgoing>;

struct ClientMessage {
  enum class Type { subscribe, unsubscribe, ping } type;
  std::vector<std::string> topics;
};

std::expected<ClientMessage, std::string> parse_client_message(const std::string& text) try {
  auto json = utils::parse_json_bounded<nlohmann::json>(text);
  if (!json.is_object())
    return std::unexpected("invalid type: expected adjacently tagged enum ClientMessage");
  auto type = json.find("type");
  if (type == json.end()) return std::unexpected("missing field `type`");
  if (!type->is_string()) return std::unexpected("invalid type: expected variant identifier");
  auto name = type->get<std::string>();
  ClientMessage message;
  if (name == "ping") {
    message.type = ClientMessage::Type::ping;
    return message;
  }
  if (name == "subscribe")
    message.type = ClientMessage::Type::subscribe;
  else if (name == "unsubscribe")
    message.type = ClientMessage::Type::unsubscribe;
  else
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `subscribe`, `unsubscribe`, `ping`", name));
  auto payload = json.find("payload");
  if (payload == json.end()) return std::unexpected("missing field `payload`");
  if (!payload->is_object()) return std::unexpected("invalid type: expected struct payload");
  auto topics = payload->find("topics");
  if (topics == payload->end()) return std::unexpected("missing field `topics`");
  if (!topics->is_array()) return std::unexpected("invalid type: expected a sequence");
  for (const auto& topic : *topics) {
    if (!topic.is_string()) return std::unexpected("invalid type: expected a string");
    message.topics.push_back(topic.get<std::string>());
  }
  return message;
} catch (const nlohmann::json::exception& e) {
  return std::unexpected(std::string{e.what()});
}

// Values sent are built before the co_await: GCC 12 destroys temporaries built inside a co_await
// expression too early.
asio::awaitable<bool> queue_event(OutgoingTx tx, SystemEvent event) {
  Outgoing item{std::move(event)};
  auto status = co_await tx.send(std::move(item));
  co_return status == utils::SendStatus::sent;
}

// Waits for room in the client's queue, so a slow client holds this forwarder back; the bus then
// drops events for it and the next receive reports how many, which the client is told.
asio::awaitable<void> forward_topic_events(std::string topic, EventReceiver events, OutgoingTx tx) {
  while (true) {
    auto item = co_await events.recv();
    if (item) {
      Outgoing event{std::move(*item)};
      auto status = co_await tx.send(std::move(event));
      if (status != utils::SendStatus::sent) co_return;
      continue;
    }
    if (item.error().kind != utils::RecvError::Kind::lagged) co_return;
    Outgoing notice{LagNotice{topic, item.error().missed}};
    auto status = co_await tx.send(std::move(notice));
    if (status != utils::SendStatus::sent) co_return;
  }
}

asio::awaitable<void> run_snapshot(DeviceInfoSnapshotTask task, OutgoingTx tx) {
  EventSink sink = [tx](SystemEvent event) { return queue_event(tx, std::move(event)); };
  co_await task(std::move(sink));
}

class Subscriptions {
 public:
  explicit Subscriptions(const EventWebSocketServices& services) : services_(services) {}

  void apply(ClientMessage message) {
    switch (message.type) {
      case ClientMessage::Type::subscribe:
        topics_ = std::move(message.topics);
        if (services_.log_throttle->should_log("subscribe"))
          log().trace("Client subscribed to topics: {}", fmt::format("{}", topics_));
        break;
      case ClientMessage::Type::unsubscribe:
        std::erase_if(topics_, [&](const std::string& t) {
          return std::find(message.topics.begin(), message.topics.end(), t) != message.topics.end();
        });
        if (services_.log_throttle->should_log("unsubscribe"))
          log().trace("Client unsubscribed from topics: {}", fmt::format("{}", message.topics));
        break;
      case ClientMessage::Type::ping:
        log().trace("Received ping from client");
        break;
    }
  }

  void rebuild(asio::any_io_executor executor, const OutgoingTx& tx) {
    // The old tasks are cancelled; what they queued already is still delivered.
    forwarders_ = std::make_unique<utils::TaskGroup>();
    auto topics = topics_;
    std::sort(topics.begin(), topics.end());
    topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
    if (std::binary_search(topics.begin(), topics.end(), std::string{"*"})) topics = {"*"};
    std::vector<std::string> kept;
    for (const auto& t : topics) {
      auto dot = t.find('.');
      bool covered = !t.ends_with(".*") && dot != std::string::npos &&
                     std::binary_search(topics.begin(), topics.end(), t.substr(0, dot) + ".*");
      if (!covered) kept.push_back(t);
    }
    bool snapshot_started = false;
    for (const auto& topic : kept) {
      bool device_info = topic == "system.*" || topic == "system.device_info";
      if ((topic == "*" || device_info) && !snapshot_started) {
        snapshot_started = true;
        if (services_.send_device_info_snapshot)
          forwarders_->spawn(executor, run_snapshot(services_.send_device_info_snapshot, tx),
                             "device-info snapshot");
      }
      if (device_info) continue;
      auto events = services_.bus ? services_.bus->subscribe(topic) : std::nullopt;
      if (!events) {
        if (services_.log_throttle->should_log("unknown topic"))
          log().warn("Client subscribed to unknown topic: {}", topic);
        continue;
      }
      forwarders_->spawn(executor, forward_topic_events(topic, std::move(*events), tx),
                         "event forwarder");
    }
  }

  void stop() { forwarders_.reset(); }

 private:
  const EventWebSocketServices& services_;
  std::vector<std::string> topics_;
  std::unique_ptr<utils::TaskGroup> forwarders_ = std::make_unique<utils::TaskGroup>();
};

// How a socket ended, for its one log line: a client that leaves is routine, below INFO.
struct Ending {
  utils::LogLevel level = utils::LogLevel::debug;
  std::string what;
};

asio::awaitable<Ending> read_client(WebSocket& socket, Subscriptions& subscriptions, OutgoingTx tx,
                                    std::shared_ptr<utils::LogThrottler> throttle) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto frame = co_await socket.read();
    if (!frame)
      co_return Ending{utils::LogLevel::warn, "receive error: " + frame.error().message()};
    if (!*frame) co_return Ending{utils::LogLevel::debug, "the client disconnected"};
    if (!(*frame)->text) continue;
    auto message = parse_client_message((*frame)->data);
    if (!message) {
      if (throttle->should_log("bad message"))
        log().warn("Failed to handle client message: {}", message.error());
      continue;
    }
    subscriptions.apply(std::move(*message));
    subscriptions.rebuild(executor, tx);
  }
}

asio::awaitable<Ending> write_client(WebSocket& socket, OutgoingRx& queue) {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  auto next_ping = std::chrono::steady_clock::now();  // the first ping goes out at once
  while (true) {
    timer.expires_at(next_ping);
    auto ready = co_await (queue.recv() || timer.async_wait(utils::use_tuple));
    if (ready.index() == 1) {
      if (std::get<0>(std::get<1>(ready))) co_return Ending{utils::LogLevel::debug, "stopped"};
      auto sent = co_await socket.ping();
      // A client gone without a close: routine, its connection broke.
      if (!sent)
        co_return Ending{utils::LogLevel::debug, "a ping failed: " + sent.error().message()};
      next_ping += kPingPeriod;
      continue;
    }
    auto item = std::move(std::get<0>(ready));
    if (!item) co_return Ending{utils::LogLevel::debug, "stopped"};
    if (auto* lag = std::get_if<LagNotice>(&*item)) {
      log().warn("WebSocket client lagged by {} events on topic {}", lag->missed, lag->topic);
      auto notice = serialize_system_event(Error{fmt::format("Lagged by {} events", lag->missed)});
      auto ignored = co_await socket.write_text(std::move(notice));
      (void)ignored;
      continue;
    }
    auto text = serialize_system_event(std::get<SystemEvent>(*item));
    auto sent = co_await socket.write_text(std::move(text));
    if (!sent)
      co_return Ending{utils::LogLevel::debug,
                       "an event could not be sent: " + sent.error().message()};
  }
}

}  // namespace

asio::awaitable<void> run_event_websocket(WebSocket socket, EventWebSocketServices services) {
  if (!services.log_throttle) services.log_throttle = std::make_shared<utils::LogThrottler>(1s);
  // Every socket answers the first ping at once: frame chatter, below the socket's own line.
  socket.on_control([](WebSocket::Control kind, std::string_view) {
    if (kind == WebSocket::Control::ping)
      log().trace("Received ping from client");
    else if (kind == WebSocket::Control::pong)
      log().trace("Received pong from client");
  });
  auto [tx, rx] = utils::make_channel<Outgoing>(std::max<std::size_t>(1, services.queue_capacity));
  Subscriptions subscriptions{services};
  auto reading = read_client(socket, subscriptions, tx, services.log_throttle);
  auto writing = write_client(socket, rx);
  auto first = co_await (std::move(reading) || std::move(writing));
  subscriptions.stop();
  rx.close();
  // One line for the whole socket, however it ended: thousands of sockets are routine.
  const Ending& ending = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  log().log(ending.level, "Event WebSocket ended: {}", ending.what);
}

void register_event_websocket(Routes& routes, EventWebSocketServices services) {
  if (!services.log_throttle) services.log_throttle = std::make_shared<utils::LogThrottler>(1s);
  routes.websocket("/api/ws", [services](Request) -> asio::awaitable<Result<Response>> {
    // Not a coroutine: the services are copied into the upgrade handler.
    return [](EventWebSocketServices s) -> asio::awaitable<Result<Response>> {
      co_return Response::websocket(
          [s](WebSocket socket) { return run_event_websocket(std::move(socket), s); });
    }(services);
  });
}

}  // namespace tessery::web
