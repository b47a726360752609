#include "event_bus.hpp"

#include <set>

namespace tessery {
namespace {

// The seventeen topics in their fixed order.
constexpr std::string_view kTopics[] = {
    "stream.mode_switching", "stream.state_changed",  "stream.config_changing",
    "stream.config_applied", "stream.device_lost",    "stream.reconnecting",
    "stream.recovered",      "stream.webrtc_ready",   "stream.stats_update",
    "stream.mode_changed",   "stream.mode_ready",     "webrtc.ice_candidate",
    "webrtc.ice_complete",   "msd.upload_progress",   "msd.download_progress",
    "system.device_info",    "error",
};

}  // namespace

EventBus::EventBus() : all_tx_(kCapacity), device_info_dirty_tx_(kCapacity) {
  std::set<std::string_view> prefixes;
  for (auto topic : kTopics) {
    topic_channels_.emplace(std::string{topic}, utils::BroadcastSender<SystemEvent>{kCapacity});
    if (auto dot = topic.find('.'); dot != std::string_view::npos) prefixes.insert(topic.substr(0, dot));
  }
  for (auto prefix : prefixes)
    wildcard_channels_.emplace(std::string{prefix} + ".*", utils::BroadcastSender<SystemEvent>{kCapacity});

  [this]<std::size_t... I>(std::index_sequence<I...>) {
    ((by_kind_[I] = channels_of(event_topic(SystemEvent{std::in_place_index<I>}))), ...);
  }(std::make_index_sequence<std::variant_size_v<SystemEvent>>{});
}

std::pair<const utils::BroadcastSender<SystemEvent>*, const utils::BroadcastSender<SystemEvent>*>
EventBus::channels_of(std::string_view topic) const {
  const utils::BroadcastSender<SystemEvent>* exact = nullptr;
  const utils::BroadcastSender<SystemEvent>* wildcard = nullptr;
  if (auto it = topic_channels_.find(topic); it != topic_channels_.end()) exact = &it->second;
  if (auto dot = topic.find('.'); dot != std::string_view::npos) {
    auto name = std::string{topic.substr(0, dot)} + ".*";
    if (auto it = wildcard_channels_.find(name); it != wildcard_channels_.end()) wildcard = &it->second;
  }
  return {exact, wildcard};
}

void EventBus::publish(SystemEvent event) const {
  auto [exact, wildcard] = by_kind_[event.index()];
  if (exact) exact->send(event);
  if (wildcard) wildcard->send(event);
  all_tx_.send(std::move(event));
}

std::optional<EventReceiver> EventBus::subscribe(std::string_view topic) const {
  if (topic == "*") return all_tx_.subscribe();
  const Channels& channels =
      topic.size() >= 2 && topic.ends_with(".*") ? wildcard_channels_ : topic_channels_;
  if (auto it = channels.find(topic); it != channels.end()) return it->second.subscribe();
  return std::nullopt;
}

std::size_t EventBus::waiting_receives() const {
  std::size_t n = all_tx_.waiting_count();
  for (const auto* channels : {&topic_channels_, &wildcard_channels_})
    for (const auto& [topic, tx] : *channels) n += tx.waiting_count();
  return n;
}

PipelineStateCallback publish_pipeline_state(std::shared_ptr<const EventBus> bus, std::string device) {
  return [bus = std::move(bus), device = std::move(device)](
             std::string_view state, std::optional<std::string> reason,
             std::optional<std::uint64_t> next_retry_ms) {
    bus->publish(StreamStateChanged{std::string{state}, device, std::move(reason), next_retry_ms});
  };
}

}  // namespace tessery
