/*
 * Runs AudioCapturer against a fake ALSA whose devices and faults each test sets up, and checks
 * the frames it publishes, the states it passes through and the error text it leaves. Reading goes
 * on in the background, so the tests follow it by polling the status and the block counter, and
 * close each run by awaiting stop. Where frames are read, the subscriber is attached before start,
 * so that the first ones are not missed.
 */
#include "audio/capture.hpp"

#include "fakes/fake_alsa.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cmath>
#include <fstream>

namespace tessery::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeAlsa;
using testing::FakePcm;

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alsa.add(FakePcm{.name = "good"});
    // only44k is refused at the rate step and mono at the channel step, so the two exercise
    // different setup calls.
    alsa.add(FakePcm{.name = "only44k", .rates = {44100}});
    alsa.add(FakePcm{.name = "mono", .channels = {1}});
    alsa.install();
  }

  // Waits (bounded) until the capture leaves `from`.
  static CaptureStatus wait_state(AudioCapturer& c, CaptureState from,
                                  std::chrono::seconds limit = 10s) {
    // The wait ends on a change or on the deadline and does not say which, so callers compare the
    // returned state. Called with stopped right after start, it spans the time until the capture
    // runs or fails.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (c.status().state == from && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return c.status();
  }
  static std::uint64_t wait_blocks(AudioCapturer& c, std::uint64_t more) {
    auto target = c.blocks_read() + more;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // A capture that leaves running ends the wait early, as no further blocks need come; the count
    // returned can then fall short of the target.
    while (c.blocks_read() < target && std::chrono::steady_clock::now() < deadline &&
           c.status().state == CaptureState::running)
      std::this_thread::sleep_for(5ms);
    return c.blocks_read();
  }

  test::TempDir dir;
  // Built from the path of dir, so dir must stay declared above it: members are built in this
  // order and destroyed in reverse.
  FakeAlsa alsa{dir.path()};
};

TEST_F(CaptureTest, PublishesTheDevicesSamplesAndStops) {
  AudioCapturer capturer{AudioCaptureConfig{.device = "good"}};
  auto frames = capturer.subscribe();
  capturer.start();
  EXPECT_EQ(wait_state(capturer, CaptureState::stopped).state, CaptureState::running);
  wait_blocks(capturer, 3);
  std::size_t loud = 0, total = 0;
  std::uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    auto frame = frames.try_recv();
    ASSERT_TRUE(frame) << i;
    const auto& f = **frame;
    EXPECT_EQ(f.channels, 2u);
    EXPECT_EQ(f.data.size(), f.samples * 4u);
    if (i > 0) {
      EXPECT_EQ(f.sequence, last + 1);
    }
    last = f.sequence;
    for (std::size_t k = 0; k + 1 < f.data.size(); k += 2) {
      std::int16_t v;
      std::memcpy(&v, f.data.data() + k, 2);
      ++total;
      // Half of full scale peaks near 16384, and such a sine lies beyond 8000 for about two thirds
      // of its period, so asking for a quarter leaves a wide margin.
      if (std::abs(v) > 8000) ++loud;
    }
  }
  EXPECT_GT(loud, total / 4);  // a 0.5 full-scale sine, not silence
  test::run_async(capturer.stop(nullptr));
  EXPECT_EQ(capturer.status().state, CaptureState::stopped);
}

TEST_F(CaptureTest, RefusesDevicesItCannotUse) {
  struct Case {
    // A std::string with an explicit length keeps the zero byte of the last case: 6 bytes, good,
    // the zero and x. Cut at the zero it would name the working device good, so the whole name has
    // to be looked at.
    std::string device;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"only44k", "Failed to set sample rate: ALSA function 'snd_pcm_hw_params_set_rate'"},
           {"mono", "Failed to set channels: ALSA function 'snd_pcm_hw_params_set_channels'"},
           {"nosuch", "Failed to open audio device nosuch: ALSA function 'snd_pcm_open'"},
           {std::string("good\0x", 6), "Failed to open audio device"},
       }) {
    AudioCapturer capturer{AudioCaptureConfig{.device = c.device}};
    auto states = capturer.state();
    capturer.start();
    auto status = wait_state(capturer, CaptureState::stopped);
    EXPECT_EQ(status.state, CaptureState::error) << c.device;
    EXPECT_NE(status.error.find(c.text), std::string::npos) << status.error;
    EXPECT_FALSE(status.device_lost);
    test::run_async(capturer.stop(nullptr));
  }
}

TEST_F(CaptureTest, RecoversFromOverrunAndSuspendInPlace) {
  AudioCapturer capturer{AudioCaptureConfig{.device = "good"}};
  capturer.start();
  ASSERT_EQ(wait_state(capturer, CaptureState::stopped).state, CaptureState::running);
  for (const char* fault : {"xrun", "suspend"}) {
    alsa.set_fault("good", fault);
    auto before = capturer.blocks_read();
    // wait_blocks counts its five from a value no lower than before, so a result above before + 4
    // means that all five arrived.
    EXPECT_GT(wait_blocks(capturer, 5), before + 4) << fault;
    EXPECT_EQ(capturer.status().state, CaptureState::running) << fault;
  }
  test::run_async(capturer.stop(nullptr));
}

TEST_F(CaptureTest, DeviceLossEndsTheCaptureWithItsReason) {
  AudioCapturer capturer{AudioCaptureConfig{.device = "good"}};
  capturer.start();
  ASSERT_EQ(wait_state(capturer, CaptureState::stopped).state, CaptureState::running);
  alsa.set_fault("good", "unplug");
  // This relies on the assertion above: in any state but running the wait would return at once.
  auto status = wait_state(capturer, CaptureState::running);
  EXPECT_EQ(status.state, CaptureState::error);
  EXPECT_TRUE(status.device_lost);
  EXPECT_NE(status.error.find("Audio device lost while reading good"), std::string::npos)
      << status.error;
  test::run_async(capturer.stop(nullptr));
}

TEST_F(CaptureTest, LastingReadErrorsEndInErrorWithoutSpinning) {
  AudioCapturer capturer{AudioCaptureConfig{.device = "good"}};
  capturer.start();
  ASSERT_EQ(wait_state(capturer, CaptureState::stopped).state, CaptureState::running);
  alsa.set_fault("good", "eio");
  auto status = wait_state(capturer, CaptureState::running);
  EXPECT_EQ(status.state, CaptureState::error);
  EXPECT_FALSE(status.device_lost);
  EXPECT_NE(status.error.find("failed 20 times in a row"), std::string::npos) << status.error;
  test::run_async(capturer.stop(nullptr));
}

// A device that delivers nothing must not hold up a stop (the test times out if it does).
TEST_F(CaptureTest, StopEndsAStalledCapture) {
  alsa.set_fault("good", "stall");
  AudioCapturer capturer{AudioCaptureConfig{.device = "good"}};
  capturer.start();
  ASSERT_EQ(wait_state(capturer, CaptureState::stopped).state, CaptureState::running);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(capturer.blocks_read(), 0u);
  test::run_async(capturer.stop(nullptr));
  EXPECT_EQ(capturer.status().state, CaptureState::stopped);
}

TEST(CaptureFile, ReadsTheFilePluginsSamples) {
  test::TempDir dir;
  std::vector<std::int16_t> samples(48000);
  // The product leaves the 16-bit range and wraps: 4681 gives 32767, 4682 gives -32762. As 7 is
  // odd, no value repeats within 65536 steps, so a lost, doubled or moved block shows up in the
  // comparison.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7);
  auto infile = dir.path() / "in.raw";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the capture opens it.
  std::ofstream{infile, std::ios::binary}.write(reinterpret_cast<const char*>(samples.data()),
                                                static_cast<std::streamsize>(samples.size() * 2));
  FakeAlsa alsa{dir.path()};
  alsa.add_file("recorded", infile);
  alsa.install();
  AudioCapturer capturer{AudioCaptureConfig{.device = "recorded"},
                         1024};  // the file is read unpaced
  auto frames = capturer.subscribe();
  capturer.start();
  std::vector<std::uint8_t> got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < samples.size() * 2 && std::chrono::steady_clock::now() < deadline) {
    if (auto f = frames.try_recv())
      got.insert(got.end(), (*f)->data.begin(), (*f)->data.end());
    else
      std::this_thread::sleep_for(1ms);
  }
  test::run_async(capturer.stop(nullptr));
  // The last frame may run past the samples written, so extra bytes are fine; too few must end the
  // test here, before memcmp reads beyond got.
  ASSERT_GE(got.size(), samples.size() * 2);
  EXPECT_EQ(std::memcmp(got.data(), samples.data(), samples.size() * 2), 0);
}

}  // namespace
}  // namespace tessery::audio
