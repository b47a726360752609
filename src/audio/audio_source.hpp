#pragma once

// What other areas (audio WebSocket, WebRTC audio tracks, RustDesk audio) use of audio: a
// subscription to the running stream's Opus packets. No ALSA or Opus header is needed here.

#include "utils/channel.hpp"
#include "utils/watch.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tessery::audio {

/// The stream's format, fixed for every stream: 48 kHz stereo, one Opus packet per 20 ms.
struct AudioFormat {
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t frame_ms = 20;
  /// Samples per channel in one packet (960): the RTP timestamp step of one packet.
  std::uint32_t frame_samples() const { return sample_rate / 1000 * frame_ms; }
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

/// One Opus packet, made once and shared read-only by every subscriber.
struct OpusPacket {
  std::vector<std::uint8_t> data;  // exactly what libopus produced
  /// 0, 1, 2, ... from the start of one stream. A gap means packets were dropped for this
  /// subscriber: timestamps follow the sequence (sequence × frame_samples), not arrival.
  std::uint64_t sequence = 0;
  std::uint32_t duration_ms = 0;
};
using OpusPacketPtr = std::shared_ptr<const OpusPacket>;

/// Packets a subscriber may have queued: 2.56 s of audio.
inline constexpr std::size_t kSubscriberCapacity = 128;

namespace detail {
struct SubscriptionShared {
  std::atomic<std::uint64_t> dropped{0};
};
}  // namespace detail

class AudioSubscriber;
class AudioSubscription;
/// Both ends of a new subscription; also for test sources of other areas.
std::pair<AudioSubscriber, AudioSubscription> make_audio_subscription(
    AudioFormat format = {}, std::size_t capacity = kSubscriberCapacity);

/// A listener's end of one stream. `recv` gives nullopt once the stream has stopped (stop,
/// restart, device loss): a new stream needs a new subscription. Dropping it unsubscribes.
class AudioSubscription {
 public:
  asio::awaitable<std::optional<OpusPacketPtr>> recv() { return rx_.recv(); }
  std::optional<OpusPacketPtr> try_recv() { return rx_.try_recv(); }
  const AudioFormat& format() const { return format_; }
  /// Packets lost because this subscriber's queue was full.
  std::uint64_t dropped() const { return shared_->dropped.load(std::memory_order_relaxed); }

 private:
  friend std::pair<AudioSubscriber, AudioSubscription> make_audio_subscription(AudioFormat,
                                                                               std::size_t);
  AudioSubscription(utils::ChannelReceiver<OpusPacketPtr> rx, AudioFormat format,
                    std::shared_ptr<detail::SubscriptionShared> shared)
      : rx_(std::move(rx)), format_(format), shared_(std::move(shared)) {}

  utils::ChannelReceiver<OpusPacketPtr> rx_;
  AudioFormat format_;
  std::shared_ptr<detail::SubscriptionShared> shared_;
};

/// The stream's end of one subscription.
class AudioSubscriber {
 public:
  enum class Offer { queued, dropped, gone };
  /// Never waits: a full queue loses this packet (counted), so one slow listener never holds
  /// back the others.
  Offer offer(OpusPacketPtr packet) const {
    switch (tx_.try_send(std::move(packet))) {
      case utils::SendStatus::sent:
        return Offer::queued;
      case utils::SendStatus::full:
        shared_->dropped.fetch_add(1, std::memory_order_relaxed);
        return Offer::dropped;
      default:
        return Offer::gone;
    }
  }
  bool gone() const { return tx_.is_closed(); }

 private:
  friend std::pair<AudioSubscriber, AudioSubscription> make_audio_subscription(AudioFormat,
                                                                               std::size_t);
  AudioSubscriber(utils::ChannelSender<OpusPacketPtr> tx,
                  std::shared_ptr<detail::SubscriptionShared> shared)
      : tx_(std::move(tx)), shared_(std::move(shared)) {}

  utils::ChannelSender<OpusPacketPtr> tx_;
  std::shared_ptr<detail::SubscriptionShared> shared_;
};

inline std::pair<AudioSubscriber, AudioSubscription> make_audio_subscription(AudioFormat format,
                                                                             std::size_t capacity) {
  auto [tx, rx] = utils::make_channel<OpusPacketPtr>(capacity);
  auto shared = std::make_shared<detail::SubscriptionShared>();
  return {AudioSubscriber{std::move(tx), shared}, AudioSubscription{std::move(rx), format, shared}};
}

/// Where listeners get audio; the audio controller is the one in the program.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  /// A subscription to the running stream; nullopt while audio is not streaming.
  virtual asio::awaitable<std::optional<AudioSubscription>> subscribe() = 0;
  /// Changes at every start and stop of the stream, recovery included: a listener whose
  /// subscription ended waits here, then subscribes again.
  virtual utils::WatchReceiver<std::uint64_t> stream_changes() const = 0;
};

}  // namespace tessery::audio
