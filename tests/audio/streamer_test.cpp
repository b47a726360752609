/*
 * Runs AudioStreamer from a fake ALSA tone through the Opus encoder to its subscribers, and checks
 * numbering, sound, packet loss, failed starts and bitrate changes. make_streamer builds the
 * streamer on the test's executor, take collects packets, and decoded_rms decodes them to show
 * that the tone survived. Subscriptions are opened before start, so that they see the stream from
 * packet 0.
 */
#include "audio/streamer.hpp"

#include "fakes/fake_alsa.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>

namespace tessery::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeAlsa;
using testing::FakePcm;

class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alsa.add(FakePcm{.name = "tone"});
    alsa.install();
  }
  test::TempDir dir;
  FakeAlsa alsa{dir.path()};
};

// Made on the running task's executor, which its stream task then runs on.
asio::awaitable<std::shared_ptr<AudioStreamer>> make_streamer(
    std::string device, AudioQuality q = AudioQuality::balanced) {
  // The device is a by-value parameter because the coroutine frame must own it: the body runs only
  // once awaited, when a caller's temporary may be gone.
  co_return AudioStreamer::create(streamer_config_for(std::move(device), q),
                                  co_await asio::this_coro::executor, nullptr);
}

asio::awaitable<std::vector<OpusPacketPtr>> take(AudioSubscription& sub, std::size_t n) {
  std::vector<OpusPacketPtr> out;
  while (out.size() < n) {
    auto p = co_await sub.recv();
    // The stream ended early; callers learn this from a result shorter than n.
    if (!p) break;
    out.push_back(std::move(*p));
  }
  co_return out;
}

// Decodes the packets and gives the RMS of the left channel, skipping the encoder's start.
double decoded_rms(const std::vector<OpusPacketPtr>& packets) {
  int err = 0;
  auto* dec = opus_decoder_create(48000, 2, &err);
  std::vector<opus_int16> pcm(960 * 2);
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // One decoder takes the packets in order, since Opus carries state from one to the next. The
    // first five are therefore decoded too and only left out of the sum.
    int got = opus_decode(dec, packets[i]->data.data(),
                          static_cast<opus_int32>(packets[i]->data.size()), pcm.data(), 960, 0);
    EXPECT_EQ(got, 960) << i;
    if (i < 5) continue;
    for (int k = 0; k < got; ++k, ++n) sum += double(pcm[k * 2]) * pcm[k * 2];
  }
  opus_decoder_destroy(dec);
  // With five packets or fewer nothing was summed and n is 0, so the result is 0 and not a
  // division by zero.
  return n ? std::sqrt(sum / n) / 32768.0 : 0;
}

TEST_F(StreamerTest, DeliversNumberedDecodablePacketsOfTheTone) {
  test::run_async([]() -> asio::awaitable<void> {
    auto s = co_await make_streamer("tone");
    auto sub = s->subscribe();
    auto started = co_await s->start();
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_EQ(s->state(), StreamerState::running);
    auto packets = co_await take(sub, 25);
    EXPECT_EQ(packets.size(), 25u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i]->sequence, i);
      EXPECT_EQ(packets[i]->duration_ms, 20u);
    }
    // A 0.5 full-scale sine has an RMS of 0.354.
    EXPECT_NEAR(decoded_rms(packets), 0.354, 0.05);
    // 48000 samples per second over 20 ms make 960.
    EXPECT_EQ(sub.format().frame_samples(), 960u);
    co_await s->stop();
    auto end = co_await sub.recv();
    while (end) end = co_await sub.recv();  // what was queued, then the end of the stream
    EXPECT_EQ(s->state(), StreamerState::stopped);
    // sub still exists here, so the count falls to 0 through the stop and not through its
    // destructor.
    EXPECT_EQ(s->subscriber_count(), 0u);
  }());
}

TEST_F(StreamerTest, AStalledSubscriberLosesPacketsAloneAndLeavingUnsubscribes) {
  test::run_async(
      []() -> asio::awaitable<void> {
        auto s = co_await make_streamer("tone");
        auto stalled = s->subscribe();
        auto active = s->subscribe();
        // The optional lets this subscription be destroyed in the middle of the test.
        std::optional<AudioSubscription> leaving = s->subscribe();
        EXPECT_EQ(s->subscriber_count(), 3u);
        leaving.reset();
        EXPECT_EQ(s->subscriber_count(), 2u);
        auto started = co_await s->start();
        EXPECT_TRUE(started);
        // Past the stalled queue's 128 packets the active one still gets every packet in order.
        auto packets = co_await take(active, kSubscriberCapacity + 40);
        // 128 + 40 makes 168 packets, or about 3.4 seconds of audio. Numbered from 0, the last
        // must be 167; a higher number would mean a gap.
        EXPECT_EQ(packets.size(), kSubscriberCapacity + 40);
        if (!packets.empty()) {
          EXPECT_EQ(packets.back()->sequence, packets.size() - 1);
        }
        EXPECT_GT(stalled.dropped(), 0u);
        EXPECT_EQ(active.dropped(), 0u);
        auto first = stalled.try_recv();
        EXPECT_TRUE(first);
        if (first) {
          EXPECT_EQ((*first)->sequence, 0u);  // the oldest kept, the newest lost
        }
        co_await s->stop();
      }(),
      2);
}

TEST_F(StreamerTest, FailedStartsSayWhyAndLeaveNothingRunning) {
  auto missing = test::run_async(make_streamer("nosuch"));
  auto result = test::run_async(missing->start());
  ASSERT_FALSE(result);
  // The capturer's own reason follows the streamer's prefix. Only the beginning is compared, as
  // further ALSA text can come after it.
  EXPECT_TRUE(result.error().message().starts_with(
      "Audio error: Audio capture failed to start: Failed to open audio device nosuch"))
      << result.error().message();
  EXPECT_EQ(missing->state(), StreamerState::stopped);
}

TEST_F(StreamerTest, BitrateChangesOnTheRunningEncoder) {
  test::run_async([]() -> asio::awaitable<void> {
    auto s = co_await make_streamer("tone", AudioQuality::voice);
    auto sub = s->subscribe();
    auto started = co_await s->start();
    EXPECT_TRUE(started);
    auto low = co_await take(sub, 50);
    EXPECT_TRUE(s->set_bitrate(128000));
    (void)co_await take(sub, 10);  // packets encoded before the change
    auto high = co_await take(sub, 50);
    auto bytes = [](const std::vector<OpusPacketPtr>& v) {
      std::size_t n = 0;
      for (auto& p : v) n += p->data.size();
      return n;
    };
    // At 128000 bits per second a 20 ms packet comes to about 320 bytes and 50 of them to 16000,
    // so the voice run must stay below half of that.
    EXPECT_GT(bytes(high), bytes(low) * 2);
    co_await s->stop();
  }());
}

}  // namespace
}  // namespace tessery::audio
