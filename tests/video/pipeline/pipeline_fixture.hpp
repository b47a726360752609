/*
 * Runs a whole video pipeline in a test against a fake camera platform, a fake clock and a fake
 * encoder. The rig hands these parts to the pipeline through its environment, records each state
 * notification, and shares one event log with the encoders it builds. The pipeline works on its
 * own threads, so the log and the notes are kept under mutexes, and tests wait with the two
 * polling helpers at the end. The pipeline holds plain pointers into the rig, so the rig must
 * outlive it.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../video_fixture.hpp"
#include "video/codec/video_encoder.hpp"
#include "video/pipeline/shared_pipeline.hpp"

namespace tessery::video::pipeline::testing {

using namespace std::chrono_literals;

/// Sleeps only move this clock on, so the capture side's seconds of retries pass at once.
struct FakeClock final : PipelineClock {
  // Atomic because one thread may move the time on while another reads it. It moves only through
  // sleep_for, never with real time.
  std::atomic<std::int64_t> ns{1'000'000'000};
  time_point now() override { return time_point(std::chrono::nanoseconds(ns.load())); }
  void sleep_for(std::chrono::milliseconds d) override {
    ns += std::chrono::nanoseconds(d).count();
    std::this_thread::sleep_for(20us);  // the other threads still get their turn
  }
};

/// What the fake encoder was asked to do, in order.
struct EncoderLog {
  // Guards events: the pipeline's encoder thread adds while the test reads. get() returns a copy,
  // so a caller can index it without the lock.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return events;
  }
};

/// An H.264-like encoder: a key frame every `gop` frames or on request, one packet per frame.
class FakeEncoder final : public codec::VideoEncoder {
public:
  FakeEncoder(std::shared_ptr<EncoderLog> log, std::uint32_t gop) : log_(std::move(log)), gop_(gop) {}
  Result<std::vector<codec::EncodedPacket>> encode(std::span<const std::uint8_t> data,
                                                   std::int64_t) override {
    // Frames 0, 10 and 20 are key frames with a gop of 10. A requested key frame does not restart
    // the count, so the next scheduled one stays where it was. Several requests before one frame
    // collapse into one, as the flag is cleared here.
    bool key = n_ % gop_ == 0 || want_key_;
    want_key_ = false;
    ++n_;
    log_->add(key ? "encode key" : "encode");
    // A start code, then a NAL header byte that differs for key frames, so a test can check at
    // index 4 that the bytes agree with the key flag.
    std::vector<std::uint8_t> bytes{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41),
                                    static_cast<std::uint8_t>(data.size() & 0xff)};
    return std::vector<codec::EncodedPacket>{{codec::SharedBytes::from_vector(bytes), key ? 1 : 0}};
  }
  Result<void> set_bitrate(std::uint32_t kbps) override {
    // Logged before the possible failure, so a change that closes the encoder still shows up in
    // the log.
    log_->add("bitrate " + std::to_string(kbps));
    if (close_on_bitrate) {
      closed_ = true;
      return fail(AppError::video("fake reopen failed"));
    }
    return {};
  }
  std::string_view codec_name() const override { return "fake_h264"; }
  void request_keyframe() override { want_key_ = true; }
  bool closed() const override { return closed_; }

  /// A bitrate change leaves it unable to encode, as a failed reopen does.
  bool close_on_bitrate = false;

private:
  std::shared_ptr<EncoderLog> log_;
  std::uint32_t gop_;
  std::uint64_t n_ = 0;
  bool want_key_ = false;
  bool closed_ = false;
};

/// A fake camera, a fake clock and a fake encoder behind one pipeline.
struct PipelineRig {
  video::testing::FakePlatform f;
  FakeClock clock;
  std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
  std::mutex notes_mutex;
  std::vector<PipelineStateNotification> notes;
  std::uint32_t gop = 10;

  // Short, so that tests which wait for time-outs stay quick. Tests that feed frames by hand raise
  // it before the start.
  PipelineRig() { f.platform.capture_timeout = 30ms; }

  PipelineEnvironment env() {
    PipelineEnvironment e;
    e.platform = &f.platform;
    e.clock = &clock;
    // The log and gop are copied into the factory, so it does not refer back to the rig for them.
    // Changing gop after env() has no effect on an environment already made.
    auto l = log;
    auto g = gop;
    e.make_encoder = [l, g](const SharedVideoPipelineConfig& c) -> Result<EncoderState> {
      EncoderState s;
      s.encoder = std::make_unique<FakeEncoder>(l, g);
      s.fps = c.fps;
      s.codec = c.codec;
      s.input_format = c.input_format;
      return s;
    };
    return e;
  }

  std::shared_ptr<SharedVideoPipeline> make(SharedVideoPipelineConfig config) {
    return make(config, env());
  }
  std::shared_ptr<SharedVideoPipeline> make(SharedVideoPipelineConfig config, PipelineEnvironment e) {
    auto p = SharedVideoPipeline::create(config, std::move(e));
    // Set before the caller can start the pipeline, so the first notification is recorded too. A
    // pipeline created without make() leaves notes empty.
    p->set_state_callback([this](std::string_view state, std::optional<std::string> reason,
                                 std::optional<std::uint64_t> retry) {
      std::lock_guard lock(notes_mutex);
      notes.push_back({std::string(state), std::move(reason), retry});
    });
    return p;
  }
  std::vector<PipelineStateNotification> notifications() {
    std::lock_guard lock(notes_mutex);
    return notes;
  }
  bool notified(const PipelineStateNotification& n) {
    auto all = notifications();
    return std::ranges::find(all, n) != all.end();
  }
};

/// Up to `n` frames, waiting at most `limit` of real time.
inline std::vector<EncodedFramePtr> collect(FrameReceiver& rx, std::size_t n,
                                            std::chrono::milliseconds limit = 3000ms) {
  std::vector<EncodedFramePtr> out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Running out of time is not an error here: the caller gets the frames that came and must check
  // the size.
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    if (auto f = rx.try_recv())
      out.push_back(std::move(*f));
    else
      std::this_thread::sleep_for(200us);
  }
  return out;
}

// The predicate runs again and again until it returns true, so one with a side effect, such as
// feeding a frame, must do nothing lasting when it returns false.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(200us);
  }
  // One last try after the deadline, in case the condition came true during the final sleep or
  // while this thread was not scheduled.
  return pred();
}

}  // namespace tessery::video::pipeline::testing
