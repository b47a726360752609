#pragma once

#include "system_event.hpp"
#include "utils/broadcast.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace tessery {

using EventReceiver = utils::BroadcastReceiver<SystemEvent>;

/// Fan-out of state-change events by topic, by topic prefix ("stream.*") and to "*". Publishing
/// never blocks; an event nobody listens for is dropped.
class EventBus {
public:
  static constexpr std::size_t kCapacity = 256;

  EventBus();

  void publish(SystemEvent event) const;
  /// Nullopt for a name the bus does not know.
  std::optional<EventReceiver> subscribe(std::string_view topic) const;
  /// The receives waiting on any topic now; one that ended leaves none behind.
  std::size_t waiting_receives() const;

  /// "Something the device-info snapshot shows has changed."
  void mark_device_info_dirty() const { device_info_dirty_tx_.send(std::monostate{}); }
  utils::BroadcastReceiver<std::monostate> subscribe_device_info_dirty() const {
    return device_info_dirty_tx_.subscribe();
  }

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::pair<const utils::BroadcastSender<SystemEvent>*, const utils::BroadcastSender<SystemEvent>*>
  channels_of(std::string_view topic) const;

  using Channels =
      std::unordered_map<std::string, utils::BroadcastSender<SystemEvent>, Hash, std::equal_to<>>;

  utils::BroadcastSender<SystemEvent> all_tx_;
  Channels topic_channels_;
  Channels wildcard_channels_;
  // Per event kind, its topic channel and its wildcard channel (null for "error"): publishing
  // needs no lookup by name.
  std::array<std::pair<const utils::BroadcastSender<SystemEvent>*, const utils::BroadcastSender<SystemEvent>*>,
             std::variant_size_v<SystemEvent>>
      by_kind_{};
  utils::BroadcastSender<std::monostate> device_info_dirty_tx_;
};

/// The state-change callback the shared video pipeline is given: publishes `StreamStateChanged`
/// for the capture device it was built for.
using PipelineStateCallback = std::function<void(
    std::string_view state, std::optional<std::string> reason, std::optional<std::uint64_t> next_retry_ms)>;
PipelineStateCallback publish_pipeline_state(std::shared_ptr<const EventBus> bus, std::string device);

}  // namespace tessery
