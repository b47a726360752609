#include "audio/streamer.hpp"

#include "utils/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>
#include <variant>

namespace tessery::audio {
namespace {

using namespace asio::experimental::awaitable_operators;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::audio::streamer");
  return *logger;
}

constexpr std::size_t kFrameSamples = 960 * 2;  // 20 ms of 48 kHz stereo

}  // namespace

AudioStreamerConfig streamer_config_for(std::string device, AudioQuality quality) {
  AudioStreamerConfig c;
  c.capture = AudioCaptureConfig{
      .device = std::move(device),
      .sample_rate = 48000,
      .channels = 2,
      .frame_size = 960,
      .buffer_frames = 4096,
      .period_frames = 960,
  };
  c.opus = opus_config_for(quality);
  return c;
}

std::shared_ptr<AudioStreamer> AudioStreamer::create(AudioStreamerConfig config,
                                                     asio::any_io_executor executor,
                                                     utils::BlockingPool* blocking,
                                                     StreamerTimings timings) {
  return std::shared_ptr<AudioStreamer>(
      new AudioStreamer(std::move(config), std::move(executor), blocking, timings));
}

AudioStreamer::AudioStreamer(AudioStreamerConfig config, asio::any_io_executor executor,
                             utils::BlockingPool* blocking, StreamerTimings timings)
    : config_(std::move(config)),
      executor_(std::move(executor)),
      blocking_(blocking),
      timings_(timings),
      throttle_(std::make_shared<utils::LogThrottler>(std::chrono::seconds{5})) {}

AudioStreamer::~AudioStreamer() = default;

asio::awaitable<Result<void>> AudioStreamer::start() {
  log().info("Starting audio stream: {} @ {}Hz {}ch, {}bps Opus", config_.capture.device,
             config_.capture.sample_rate, config_.capture.channels, config_.opus.bitrate);
  state_.send_replace(StreamerState::starting);
  capturer_ = std::make_unique<AudioCapturer>(config_.capture, 16);
  // Both taken before the thread starts, so neither the first state nor the first block is missed.
  auto status = capturer_->state();
  auto frames = capturer_->subscribe();
  capturer_->start();

  auto encoder = OpusEncoder::create(config_.opus);
  if (!encoder) {
    co_await capturer_->stop(blocking_);
    state_.send_replace(StreamerState::stopped);
    co_return fail(encoder.error());
  }
  {
    std::lock_guard lock{encoder_mutex_};
    encoder_.emplace(std::move(*encoder));
  }

  asio::steady_timer timer{co_await asio::this_coro::executor};
  timer.expires_after(timings_.start_timeout);
  std::optional<AppError> failure;
  while (true) {
    auto now = status.borrow_and_update();
    if (now.state == CaptureState::running) break;
    if (now.state == CaptureState::error) {
      failure = AppError::audio(fmt::format("Audio capture failed to start: {}", now.error));
      break;
    }
    auto woke = co_await (status.changed() || timer.async_wait(utils::use_tuple));
    if (auto* changed = std::get_if<bool>(&woke)) {
      if (!*changed) {
        failure = AppError::audio("Audio capture stopped during startup");
        break;
      }
      continue;
    }
    failure = AppError::audio("Timed out waiting for audio capture to start");
    break;
  }
  if (failure) {
    co_await capturer_->stop(blocking_);
    {
      std::lock_guard lock{encoder_mutex_};
      encoder_.reset();
    }
    state_.send_replace(StreamerState::stopped);
    co_return fail(std::move(*failure));
  }
  state_.send_replace(StreamerState::running);
  tasks_.spawn(asio::make_strand(executor_), stream_task(shared_from_this(), std::move(frames)),
               "audio stream");
  co_return Result<void>{};
}

asio::awaitable<void> AudioStreamer::stream_task(std::shared_ptr<AudioStreamer> strong,
                                                 utils::BroadcastReceiver<AudioFramePtr> frames) {
  // Held weakly across waits: a streamer dropped without a stop still ends this task.
  std::weak_ptr<AudioStreamer> weak = strong;
  auto status = strong->capturer_->state();
  auto frame_timeout = strong->timings_.frame_timeout;
  strong.reset();
  log().debug("Audio stream task started (48 kHz stereo \u2192 Opus, mpsc fan-out)");
  std::vector<std::int16_t> pending;
  pending.reserve(kFrameSamples * 4);
  asio::steady_timer timer{co_await asio::this_coro::executor};
  while (true) {
    {
      auto self = weak.lock();
      if (!self || self->stop_flag_.load()) break;
      if (self->capturer_->status().state == CaptureState::error) {
        log().error("Audio capture error, stopping stream");
        self->state_.send_replace(StreamerState::error);
        break;
      }
    }
    timer.expires_after(frame_timeout);
    auto woke = co_await (frames.recv() || status.changed() || timer.async_wait(utils::use_tuple));
    auto self = weak.lock();
    if (!self || self->stop_flag_.load()) break;
    if (auto* changed = std::get_if<bool>(&woke)) {
      if (!*changed) break;
      continue;
    }
    if (std::get_if<std::tuple<boost::system::error_code>>(&woke)) {
      if (self->capturer_->status().state != CaptureState::running) {
        log().info("Audio capture stopped, ending stream task");
        break;
      }
      continue;
    }
    auto& received = std::get<std::expected<AudioFramePtr, utils::RecvError>>(woke);
    if (!received) {
      auto kind = received.error().kind;
      if (kind == utils::RecvError::Kind::lagged) {
        log().warn("PCM receiver lagged by {} frames", received.error().missed);
        continue;
      }
      if (kind == utils::RecvError::Kind::closed) log().info("Audio capture channel closed");
      if (kind == utils::RecvError::Kind::empty) continue;
      break;
    }
    const auto& frame = **received;
    if (frame.sample_rate != 48000 || frame.channels != 2) {
      log().warn("Skip non\u201348 kHz/stereo PCM ({} Hz, {} ch)", frame.sample_rate,
                 frame.channels);
      continue;
    }
    if (frame.data.size() % 2 != 0) {
      log().warn("Audio frame size not multiple of 2; skipping");
      continue;
    }
    auto old = pending.size();
    pending.resize(old + frame.data.size() / 2);
    std::memcpy(pending.data() + old, frame.data.data(), frame.data.size());
    std::size_t used = 0;
    for (; pending.size() - used >= kFrameSamples; used += kFrameSamples)
      self->encode_and_deliver(std::span<const std::int16_t>{pending.data() + used, kFrameSamples});
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
  log().info("Audio stream task ended");
}

void AudioStreamer::encode_and_deliver(std::span<const std::int16_t> pcm) {
  Result<OpusPacket> packet = fail(AppError::audio("Encoder not available"));
  {
    std::lock_guard lock{encoder_mutex_};
    if (!encoder_) {
      log().warn("Encoder not available");
      return;
    }
    packet = encoder_->encode(pcm);
  }
  if (!packet) {
    log().error("Opus encode error: {}", packet.error().message());
    return;
  }
  deliver(std::make_shared<const OpusPacket>(std::move(*packet)));
}

void AudioStreamer::deliver(OpusPacketPtr packet) {
  packets_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock{subscribers_mutex_};
  bool prune = false;
  for (const auto& subscriber : subscribers_) {
    switch (subscriber.offer(packet)) {
      case AudioSubscriber::Offer::queued:
        break;
      case AudioSubscriber::Offer::dropped:
        dropped_.fetch_add(1, std::memory_order_relaxed);
        if (throttle_->should_log("subscriber_full"))
          log().warn("Audio subscriber queue full, dropping packets for it");
        break;
      case AudioSubscriber::Offer::gone:
        prune = true;
        break;
    }
  }
  if (prune) std::erase_if(subscribers_, [](const AudioSubscriber& s) { return s.gone(); });
}

AudioSubscription AudioStreamer::subscribe() {
  auto [subscriber, subscription] = make_audio_subscription(AudioFormat{}, kSubscriberCapacity);
  std::lock_guard lock{subscribers_mutex_};
  subscribers_.push_back(std::move(subscriber));
  return std::move(subscription);
}

std::size_t AudioStreamer::subscriber_count() const {
  std::lock_guard lock{subscribers_mutex_};
  std::size_t n = 0;
  for (const auto& s : subscribers_)
    if (!s.gone()) ++n;
  return n;
}

CaptureStatus AudioStreamer::capture_status() const {
  return capturer_ ? capturer_->status() : CaptureStatus{};
}

Result<void> AudioStreamer::set_bitrate(std::uint32_t bitrate) {
  std::lock_guard lock{encoder_mutex_};
  config_.opus.bitrate = bitrate;
  if (encoder_) {
    auto set = encoder_->set_bitrate(bitrate);
    if (!set) return set;
  }
  log().info("Audio bitrate changed to {}bps", bitrate);
  return {};
}

asio::awaitable<void> AudioStreamer::stop() {
  if (stopped_.exchange(true)) co_return;
  log().info("Stopping audio stream");
  stop_flag_.store(true);
  if (capturer_) co_await capturer_->stop(blocking_);
  tasks_.cancel();
  co_await tasks_.wait(std::chrono::seconds{5});
  {
    std::lock_guard lock{encoder_mutex_};
    encoder_.reset();
  }
  {
    std::lock_guard lock{subscribers_mutex_};
    subscribers_.clear();  // their receivers see the end of the stream
  }
  state_.send_replace(StreamerState::stopped);
  log().info("Audio stream stopped");
}

}  // namespace tessery::audio
