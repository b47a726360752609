/*
 * Drives the shared pipeline from start to stop: a fake camera supplies pictures, the capture side
 * passes them to the encoder side, and subscribers receive the encoded frames. The tests cover
 * delivery, commands, slow readers, start failures, and how capture errors and lost signals end in
 * a retry, a re-open or a stop. Most tests subscribe before the start, since a pipeline without
 * subscribers encodes nothing and stops by itself. Feeding frames one at a time makes exact counts
 * possible, while a running picture suits tests of recovery.
 */
#include "video/pipeline/shared_pipeline.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "pipeline_fixture.hpp"
#include "video/codec/registry.hpp"

namespace tessery::video::pipeline {
namespace {

using namespace testing;
using video::testing::FakePlatform;

SharedVideoPipelineConfig nv12(std::uint32_t w = 640, std::uint32_t h = 480) {
  SharedVideoPipelineConfig c;
  c.width = w;
  c.height = h;
  c.fps = 30;
  c.input_format = PixelFormat::Nv12;
  return c;
}

// Base for the tests on a plain UVC camera. The rig is a member and the pipelines are locals of
// the test bodies, so a pipeline is gone before the rig it points into.
struct Pipeline : ::testing::Test {
  PipelineRig rig;
  CaptureSource source{"/dev/video0", std::nullopt, std::nullopt, 4};

  std::shared_ptr<SharedVideoPipeline> start_uvc(SharedVideoPipelineConfig config,
                                                 std::vector<FrameReceiver>& rx, int subscribers = 1) {
    rig.f.camera.add_node(FakePlatform::uvc());
    auto p = rig.make(config);
    // Subscribed before the start, so the receivers are in place for the very first frame.
    for (int i = 0; i < subscribers; ++i) rx.push_back(p->subscribe());
    auto r = p->start(source);
    // EXPECT and not ASSERT, because a fatal check cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(r) << r.error().message();
    rig.f.camera.start_picture("/dev/video0", 100);
    return p;
  }

  /// An MJPEG capture whose bytes the fake encoder takes as they are.
  PipelineEnvironment mjpeg_env() {
    auto env = rig.env();
    auto inner = env.make_encoder;
    env.make_encoder = [inner](const SharedVideoPipelineConfig& c) {
      auto s = inner(c);
      // Only the state handed to the encoder side says NV12, which is why no JPEG decoder is
      // needed. The pipeline's own configuration stays MJPEG, so the capture side still checks the
      // JPEG bytes.
      if (s) s->input_format = PixelFormat::Nv12;
      return s;
    };
    return env;
  }
  static SharedVideoPipelineConfig mjpeg() {
    auto c = nv12();
    c.input_format = PixelFormat::Mjpeg;
    return c;
  }

  /// A pipeline whose frames the test feeds one by one, so that no reader falls behind a camera.
  std::shared_ptr<SharedVideoPipeline> start_fed(SharedVideoPipelineConfig config,
                                                 PipelineEnvironment env,
                                                 std::vector<FrameReceiver>& rx, int subscribers = 1) {
    rig.f.camera.add_node(FakePlatform::uvc());
    // Three time-outs in a row re-open the device and drop a frame fed in that moment: keep
    // them far longer than any pause between two fed frames, even on a loaded machine.
    rig.f.platform.capture_timeout = 250ms;
    auto p = rig.make(config, std::move(env));
    for (int i = 0; i < subscribers; ++i) rx.push_back(p->subscribe());
    auto r = p->start(source);
    EXPECT_TRUE(r) << r.error().message();
    return p;
  }
  bool feed(const std::vector<std::byte>& bytes) {
    // Tries again until the camera accepts the frame, and returns false if it does not within the
    // limit.
    return eventually([&] { return rig.f.camera.feed_frame("/dev/video0", {.planes = {bytes}}); });
  }
  /// Feeds one frame and waits for it on `rx`: once this returns nothing is left in flight.
  EncodedFramePtr feed_one(FrameReceiver& rx, const std::vector<std::byte>& bytes) {
    // A null result means either that the camera took no frame or that none arrived, so callers
    // assert on it before using the frame.
    if (!feed(bytes)) return nullptr;
    auto got = collect(rx, 1);
    return got.empty() ? nullptr : got[0];
  }
};

std::vector<std::byte> jpeg(std::size_t size, std::uint8_t a, std::uint8_t b, std::uint8_t y,
                            std::uint8_t z) {
  // The filler is neither 0xFF nor 0xD9, so the only markers are the ones passed in. The size must
  // be at least 4, or the head and tail bytes overlap.
  std::vector<std::byte> v(size, std::byte{0x11});
  v[0] = std::byte{a};
  v[1] = std::byte{b};
  v[size - 2] = std::byte{y};
  v[size - 1] = std::byte{z};
  return v;
}

TEST_F(Pipeline, SubscribersGetFramesInOrderWithKeyFlagsAndTimes) {
  std::vector<FrameReceiver> rx;
  auto p = start_fed(nv12(), rig.env(), rx, 2);
  // One NV12 picture of 640x480: a full plane of luma and half as much chroma, 460800 bytes.
  const std::vector<std::byte> picture(640 * 480 * 3 / 2, std::byte{0x40});
  // Both read each frame before the next is fed: neither falls behind and loses one.
  std::vector<EncodedFramePtr> a, b;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(feed(picture)) << i;
    auto x = collect(rx[0], 1);
    auto y = collect(rx[1], 1);
    ASSERT_EQ(x.size(), 1u) << i;
    ASSERT_EQ(y.size(), 1u) << i;
    a.push_back(x[0]);
    b.push_back(y[0]);
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i], b[i]) << "one shared frame for every subscriber";
    // Sequence numbers start at 1 while the encoder counts from 0, so with the gop of 10 the key
    // frames have sequences 1, 11 and 21.
    EXPECT_EQ(a[i]->sequence, i + 1);
    EXPECT_EQ(a[i]->keyframe, i % 10 == 0) << i;
    EXPECT_EQ(a[i]->data.span()[4], a[i]->keyframe ? 0x65 : 0x41);
    // 1000 / 30 in whole milliseconds: 33, with the remainder cut off.
    EXPECT_EQ(a[i]->duration, std::chrono::milliseconds(33));
    EXPECT_EQ(a[i]->codec, EncoderFormat::H264);
    // Equal times are allowed, only a step back is an error.
    if (i > 0) {
      EXPECT_GE(a[i]->pts_ms, a[i - 1]->pts_ms);
    }
  }
  EXPECT_EQ(a[0]->pts_ms, 0);
  EXPECT_TRUE(p->is_running());
  EXPECT_TRUE(rig.notified({"streaming", std::nullopt, std::nullopt}));
  p->stop_and_wait();
  EXPECT_FALSE(p->is_running());
  EXPECT_EQ(rig.f.camera.open_count(), 0) << "the device is closed once the wait returns";
}

TEST_F(Pipeline, RealEncoderFromYuyvCapture) {
  rig.f.camera.add_node(FakePlatform::uvc());
  // No hardware candidates, so the software H.264 encoder is used whatever the machine has.
  auto registry = codec::EncoderRegistry::detect(
      [] { return std::vector<hwcodec::EncoderCandidate>{}; }, 2000ms);
  auto env = rig.env();
  // The registry is captured by reference and is declared before the pipeline, so it lives longer
  // than the factory's last use.
  env.make_encoder = [&registry](const SharedVideoPipelineConfig& c) {
    return create_encoder_state(c, registry);
  };
  auto config = nv12();
  config.input_format = PixelFormat::Yuyv;
  auto p = SharedVideoPipeline::create(config, env);
  auto profile = p->subscribe_h264_profile();
  auto rx = p->subscribe();
  ASSERT_TRUE(p->start(source));
  rig.f.camera.start_picture("/dev/video0", 100);
  auto frames = collect(rx, 12);
  ASSERT_EQ(frames.size(), 12u);
  ASSERT_TRUE(frames[0]->keyframe);
  auto first = frames[0]->data.span();
  // Looks for the bytes 0 0 1 followed by a NAL header whose low five bits are 7, the type of a
  // sequence parameter set; 0x67 is one such header. A four-byte start code is found too, since it
  // ends in the same three bytes.
  bool has_sps = false;
  for (std::size_t i = 0; i + 4 < first.size(); ++i)
    if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && (first[i + 3] & 0x1f) == 7)
      has_sps = true;
  EXPECT_TRUE(has_sps) << "a key frame carries its parameter sets";
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i]->keyframe) << i;
  EXPECT_TRUE(profile.borrow().has_value()) << "the profile-level-id reaches the owner";
  p->stop_and_wait();
}

// A frame the capture thread publishes before the encoder thread first runs is still encoded.
// The frame is in the device before either thread starts, so the capture side often wins.
TEST_F(Pipeline, AFrameCapturedBeforeTheEncoderRunsIsEncoded) {
  rig.f.camera.add_node(FakePlatform::uvc());
  rig.f.platform.capture_timeout = 5ms;  // the stop waits out one poll
  const auto picture = jpeg(200, 0xFF, 0xD8, 0xFF, 0xD9);
  auto env = mjpeg_env();
  auto inner = env.make_encoder;
  auto* camera = &rig.f.camera;
  // Feeding from inside the factory puts the frame in place at the one moment between the opening
  // of the device and the start of the threads.
  env.make_encoder = [inner, camera, &picture](const SharedVideoPipelineConfig& c) {
    // The start has opened and queued the device, and starts the threads after this returns.
    EXPECT_TRUE(camera->feed_frame("/dev/video0", {.planes = {picture}}));
    return inner(c);
  };
  // Which thread runs first is up to the scheduler, so the start is repeated to give both orders a
  // chance.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // The log belongs to the rig and grows over all rounds, so each round compares with its own
    // starting count.
    auto before = rig.log->get().size();
    auto p = SharedVideoPipeline::create(mjpeg(), env);
    auto rx = p->subscribe();
    ASSERT_TRUE(p->start(source));
    ASSERT_EQ(collect(rx, 1).size(), 1u);
    EXPECT_EQ(rig.log->get().size(), before + 1);
    p->stop_and_wait();
  }
}

TEST_F(Pipeline, ShortAndBrokenJpegFramesAreNotEncoded) {
  rig.f.camera.add_node(FakePlatform::uvc());
  // Three time-outs in a row re-open the device and drop a frame fed in that moment: keep the
  // feeding well inside them even on a loaded machine.
  rig.f.platform.capture_timeout = 250ms;
  auto p = SharedVideoPipeline::create(mjpeg(), mjpeg_env());
  // Never read, but it must stay alive: without a subscriber no frame would be encoded.
  auto rx = p->subscribe();
  ASSERT_TRUE(p->start(source));
  struct Case {
    std::vector<std::byte> bytes;
    bool encoded;
  };
  // The rows set the limits: a frame needs 128 bytes and must begin with FF D8. The end is treated
  // more loosely: D9 00 and 00 00 both pass, but a tail of FF D8, the start marker again, is
  // refused.
  const Case cases[] = {
      {jpeg(200, 0xFF, 0xD8, 0xFF, 0xD9), true},  {jpeg(200, 0xFF, 0xD8, 0xFF, 0xD8), false},
      {jpeg(127, 0xFF, 0xD8, 0xFF, 0xD9), false}, {jpeg(128, 0xFF, 0xD8, 0xD9, 0x00), true},
      {jpeg(200, 0xFF, 0xD8, 0x00, 0x00), true},  {jpeg(200, 0x00, 0xD8, 0xFF, 0xD9), false},
      // Frames are taken in order: once this one is encoded, the one before it was seen too.
      {jpeg(300, 0xFF, 0xD8, 0xFF, 0xD9), true},
  };
  std::size_t encoded = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return rig.f.camera.feed_frame("/dev/video0", {.planes = {c.bytes}}); }));
    // A refused frame leaves no trace to wait for. An extra encode from it would make the count
    // too high, which the equality at the next accepted frame or the final check shows.
    if (c.encoded) {
      ++encoded;
      EXPECT_TRUE(eventually([&] { return rig.log->get().size() == encoded; })) << c.bytes.size();
    }
  }
  // Rows 1, 4, 5 and 7 are the accepted ones.
  EXPECT_EQ(rig.log->get().size(), 4u);
}

TEST_F(Pipeline, CommandsAndKeyFrameRequestsApplyOnTheNextFrame) {
  rig.f.camera.add_node(FakePlatform::uvc());
  rig.f.platform.capture_timeout = 250ms;  // no stall re-open between the fed frames
  auto p = SharedVideoPipeline::create(mjpeg(), mjpeg_env());
  auto rx = p->subscribe();
  ASSERT_TRUE(p->start(source));
  // Frames are fed one at a time, so no frame is on its way while the commands go in.
  const auto picture = jpeg(200, 0xFF, 0xD8, 0xFF, 0xD9);
  // Three frames move the encoder off its first key frame. The next scheduled one is the eleventh
  // frame, so a key frame at the fourth can only come from the request.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed_one(rx, picture)) << i;
  auto before = rig.log->get().size();
  ASSERT_EQ(before, 3u);
  ASSERT_TRUE(p->send_command({1500, 60}));
  ASSERT_TRUE(p->send_command({2500, 0}));
  p->request_keyframe();
  p->request_keyframe();
  std::vector<EncodedFramePtr> frames;
  for (int i = 0; i < 3; ++i) {
    frames.push_back(feed_one(rx, picture));
    ASSERT_TRUE(frames.back()) << i;
  }
  auto events = rig.log->get();
  // Two bitrate changes and three encodes. Both commands are carried out in order, the older one
  // is not replaced by the newer, and they come before the frame is encoded.
  ASSERT_EQ(events.size(), before + 5);
  EXPECT_EQ(events[before], "bitrate 1500");
  EXPECT_EQ(events[before + 1], "bitrate 2500");
  EXPECT_EQ(events[before + 2], "encode key") << "the request reaches the very next frame";
  EXPECT_TRUE(frames[0]->keyframe);
  EXPECT_FALSE(frames[1]->keyframe) << "two requests give one key frame";
  EXPECT_FALSE(frames[2]->keyframe);
}

TEST_F(Pipeline, AnEncoderClosedByABitrateChangeStopsThePipelineWithItsError) {
  rig.f.camera.add_node(FakePlatform::uvc());
  rig.f.platform.capture_timeout = 250ms;
  auto env = mjpeg_env();
  auto inner = env.make_encoder;
  env.make_encoder = [inner](const SharedVideoPipelineConfig& c) {
    auto s = inner(c);
    // The cast holds because the rig's factory builds nothing but FakeEncoder.
    if (s) static_cast<FakeEncoder&>(*s->encoder).close_on_bitrate = true;
    return s;
  };
  auto p = SharedVideoPipeline::create(mjpeg(), env);
  auto rx = p->subscribe();
  ASSERT_TRUE(p->start(source));
  const auto picture = jpeg(200, 0xFF, 0xD8, 0xFF, 0xD9);
  ASSERT_TRUE(feed_one(rx, picture));
  ASSERT_TRUE(p->send_command({1500, 60}));
  // Commands are applied when a frame arrives, so this frame triggers the change. It uses feed and
  // not feed_one, since no encoded frame comes back for it.
  ASSERT_TRUE(feed(picture));
  // Stopped with the reason, so that the owner's recovery builds a new encoder; no frame is
  // handed to a closed one.
  ASSERT_TRUE(eventually([&] { return !p->is_running(); }));
  ASSERT_TRUE(p->last_error());
  EXPECT_NE(p->last_error()->find("encoder closed"), std::string::npos) << *p->last_error();
  EXPECT_EQ(rig.log->get().back(), "bitrate 1500");
}

TEST_F(Pipeline, AStalledSubscriberDoesNotHoldTheOthers) {
  std::vector<FrameReceiver> rx;
  auto p = start_fed(mjpeg(), mjpeg_env(), rx, 2);
  const auto picture = jpeg(200, 0xFF, 0xD8, 0xFF, 0xD9);
  // rx[1] never reads; rx[0] takes each frame before the next is fed.
  std::vector<EncodedFramePtr> frames;
  for (int i = 0; i < 40; ++i) {
    frames.push_back(feed_one(rx[0], picture));
    ASSERT_TRUE(frames.back()) << i;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]->sequence, i + 1);
  EXPECT_EQ(rx[1].size(), kSubscriberCapacity);
  // The silent reader holds only its capacity of 4 out of 40 frames, so about 36 are lost for it.
  // The bound leaves some slack.
  EXPECT_GE(p->dropped_frames(), 30u);
  // The stall asked for one key frame, not one per lost frame.
  auto keys = std::ranges::count_if(frames, [](const auto& f) { return f->keyframe; });
  // Frames 0, 10, 20 and 30 are key frames by the gop, and the stall's request adds one, five in
  // all. One request per lost frame would give more than thirty.
  EXPECT_LE(keys, 6);

  // Once it reads again it resumes at a key frame.
  while (rx[1].try_recv()) {
  }
  // Twelve frames are longer than a gop of ten, so at least one scheduled key frame is among them,
  // even if no request is made.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(feed_one(rx[0], picture)) << i;
  auto resumed = collect(rx[1], 1);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_TRUE(resumed[0]->keyframe);
}

TEST_F(Pipeline, ReleasedPipelineClosesItsChannelsAfterTheQueuedFrames) {
  std::vector<FrameReceiver> rx;
  auto p = start_uvc(nv12(), rx, 2);
  // Nobody reads, so the queue fills to its capacity and stays there, which fixes the number of
  // frames left after the release.
  ASSERT_TRUE(eventually([&] { return rx[1].size() == kSubscriberCapacity; }));
  // Drops the test's reference. The device must already be closed when this returns, as the next
  // line does not wait.
  p.reset();
  EXPECT_EQ(rig.f.camera.open_count(), 0);
  int left = 0;
  while (rx[1].try_recv()) ++left;
  EXPECT_EQ(left, 4);
}

TEST_F(Pipeline, NoSubscribersStopsAfterTheGracePeriod) {
  rig.f.camera.add_node(FakePlatform::uvc());
  auto p = rig.make(nv12());
  ASSERT_TRUE(p->start(source));
  rig.f.camera.start_picture("/dev/video0", 100);
  ASSERT_TRUE(eventually([&] { return !p->is_running(); }));
  // is_running() may turn false before the threads have finished. The wait makes sure that nothing
  // can still be added to the log when it is read.
  p->stop_and_wait();
  EXPECT_EQ(rig.log->get().size(), 0u) << "nothing is encoded for nobody";
}

TEST_F(Pipeline, StartFailuresLeaveNothingRunning) {
  auto p = rig.make(nv12());
  // No node has been added yet, so this start fails at opening the device.
  auto r = p->start({"/dev/video9", std::nullopt, std::nullopt, 4});
  ASSERT_FALSE(r);
  EXPECT_FALSE(p->is_running());

  rig.f.camera.add_node(FakePlatform::uvc());
  auto env = rig.env();
  // This failure comes later, when the device is already open, so the start has to close it again
  // before it returns the factory's error unchanged.
  env.make_encoder = [](const SharedVideoPipelineConfig&) -> Result<EncoderState> {
    return fail(AppError::video("No VP9 encoder available"));
  };
  auto q = SharedVideoPipeline::create(nv12(), env);
  auto r2 = q->start(source);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "No VP9 encoder available");
  EXPECT_EQ(rig.f.camera.open_count(), 0);
}

TEST_F(Pipeline, NegotiatedGeometryRebuildsTheEncoderForIt) {
  rig.f.camera.add_node(FakePlatform::uvc());
  SharedVideoPipelineConfig built;
  auto env = rig.env();
  auto inner = env.make_encoder;
  env.make_encoder = [&built, inner](const SharedVideoPipelineConfig& c) {
    // The last configuration passed in wins. If the start calls the factory again after the device
    // has settled on another size, the final one is compared.
    built = c;
    return inner(c);
  };
  auto p = SharedVideoPipeline::create(nv12(1000, 700), env);
  auto rx = p->subscribe();
  ASSERT_TRUE(p->start(source));
  EXPECT_EQ(built.width, p->get_config().width);
  EXPECT_NE(p->get_config().width, 1000u);
  EXPECT_TRUE(p->start(source)) << "a second start is a no-op";
}

// Capture errors as the capture loop sorts them.
struct ErrorCase {
  int errnum;
  bool keeps_running;
  // Empty means that the notification is not checked, not that none may be sent.
  std::optional<std::string> reason;
};

TEST_F(Pipeline, CaptureErrorsByClass) {
  const ErrorCase cases[] = {
      {EIO, true, std::nullopt},
      {EPIPE, true, std::nullopt},
      {EPROTO, true, "uvc_usb_error"},
      {ENODEV, false, std::nullopt},
      {ENXIO, false, std::nullopt},
      {EAGAIN, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    // A new rig for each case keeps calls, notes and clock time from one errno out of the next. It
    // is declared before the pipeline and so destroyed after it.
    PipelineRig r;
    r.f.camera.add_node(FakePlatform::uvc());
    auto p = r.make(nv12());
    auto rx = p->subscribe();
    ASSERT_TRUE(p->start(source));
    r.f.camera.start_picture("/dev/video0", 100);
    ASSERT_EQ(collect(rx, 2).size(), 2u);
    // Forgets the open made by the start, so that an open found later must be a re-open. It has to
    // come before the fault is set.
    r.f.camera.clear_calls();
    r.f.camera.fail("/dev/video0", "poll", c.errnum);
    if (c.keeps_running) {
      // Drops frames queued before the error, so that they are not mistaken for recovery.
      while (rx.try_recv()) {
      }
      ASSERT_EQ(collect(rx, 3).size(), 3u) << "frames flow again";
      EXPECT_TRUE(p->is_running());
      // EAGAIN is of class other: the loop simply carries on with the same open device, while EIO,
      // EPIPE and EPROTO close and open it again.
      bool reopened = r.f.called("open", "/dev/video0");
      EXPECT_EQ(reopened, c.errnum != EAGAIN) << "soft restart only for the transient classes";
      if (c.reason) {
        EXPECT_TRUE(r.notified({"no_signal", c.reason, 2000}));
      }
      // An error the loop recovered from is not kept as the pipeline's last error.
      EXPECT_FALSE(p->last_error());
    } else {
      ASSERT_TRUE(eventually([&] { return !p->is_running(); }));
      ASSERT_TRUE(p->last_error());
      // ENXIO has the longer message, which begins with that of ENODEV, so the full text is needed
      // to recognise it.
      EXPECT_NE(p->last_error()->find(c.errnum == ENODEV ? "No such device" : "No such device or address"),
                std::string::npos)
          << *p->last_error();
    }
    p->stop_and_wait();
    EXPECT_EQ(r.f.camera.open_count(), 0);
  }
}

TEST_F(Pipeline, UnpluggedDeviceStopsWithItsError) {
  std::vector<FrameReceiver> rx;
  auto p = start_uvc(nv12(), rx);
  ASSERT_EQ(collect(rx[0], 2).size(), 2u);
  rig.f.camera.unplug("/dev/video0");
  ASSERT_TRUE(eventually([&] { return !p->is_running(); }));
  // A removed device is not retried; the stop leaves the system's message for the owner to read.
  ASSERT_TRUE(p->last_error());
  EXPECT_NE(p->last_error()->find("No such device"), std::string::npos) << *p->last_error();
  p->stop_and_wait();
}

TEST_F(Pipeline, RepeatedTimeoutsWithoutBridgeSoftRestart) {
  std::vector<FrameReceiver> rx;
  // Set up by hand, because start_uvc would start the picture at once and no time-out would occur.
  rig.f.camera.add_node(FakePlatform::uvc());
  auto p = rig.make(nv12());
  rx.push_back(p->subscribe());
  ASSERT_TRUE(p->start(source));
  // No pictures: every dequeue times out.
  ASSERT_TRUE(eventually([&] { return rig.notified({"no_signal", "uvc_capture_stall", 2000}); }));
  rig.f.camera.start_picture("/dev/video0", 100);
  ASSERT_EQ(collect(rx[0], 2).size(), 2u) << "the re-opened stream streams";
  EXPECT_TRUE(p->is_running());
}

// A capture node fed by an HDMI bridge on its own subdevice. Here the bridge's timings, and not
// only missing pictures, tell the pipeline whether there is a signal and at what size.
struct BridgeRig : Pipeline {
  CaptureSource bridged{"/dev/video0", "/dev/v4l-subdev0", "rk628", 4};
  void SetUp() override {
    rig.f.camera.add_node(FakePlatform::rkcif());
    rig.f.camera.add_node(FakePlatform::bridge());
    // With a locked bridge every time-out re-opens the stream: it must outlast drawing a
    // 1080p picture on a loaded machine, or the stream never delivers one.
    rig.f.platform.capture_timeout = 200ms;
  }
  // Takes the timings away so that a query fails with the given errno. The tests show ENOLINK
  // reported as no_cable and ENOLCK as no_sync.
  void lose_signal(int error) { rig.f.camera.set_dv_timings("/dev/v4l-subdev0", std::nullopt, error); }
  void lock(std::uint32_t w, std::uint32_t h) {
    rig.f.camera.set_dv_timings("/dev/v4l-subdev0",
                                fakes::make_dv_timings(w, h, 148'500'000, w + 280, h + 45));
  }
};

TEST_F(BridgeRig, NoSignalAtStartRunsAndGivesUpAfterSixtyReopens) {
  lose_signal(ENOLINK);
  auto p = rig.make(nv12(1920, 1080));
  auto rx = p->subscribe();
  ASSERT_TRUE(p->start(bridged)) << "no signal is not a start failure";
  // The fake clock lets all the retry pauses pass within the real-time limit of eventually().
  ASSERT_TRUE(eventually([&] { return !p->is_running(); }));
  auto notes = rig.notifications();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0], (PipelineStateNotification{"no_signal", "no_cable", 2000}));
  // The same reason with another retry time is a different notification, so it is sent as well.
  // The later repeats match this one exactly and are left out.
  EXPECT_EQ(notes[1], (PipelineStateNotification{"no_signal", "no_cable", 500}));
  EXPECT_EQ(notes.size(), 2u) << "equal notifications are sent once";
  // Opens are counted on the bridge's subdevice, not on the capture node: 1 + 1 + 60 makes 62.
  auto opens = std::ranges::count(rig.f.call_names("/dev/v4l-subdev0"), std::string("open"));
  EXPECT_EQ(opens, 1 + 1 + 60) << "start, first loop open, then 60 soft restarts";
  p->stop_and_wait();
  EXPECT_EQ(rig.f.camera.open_count(), 0);
}

TEST_F(BridgeRig, SignalLostAndBackRepeatedly) {
  lock(1920, 1080);
  auto p = rig.make(nv12(1920, 1080));
  auto rx = p->subscribe();
  ASSERT_TRUE(p->start(bridged));
  rig.f.camera.start_picture("/dev/video0", 100);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(collect(rx, 2).size(), 2u);
    // Pictures stop before the signal goes, so that no new frame arrives while the bridge reports
    // no lock.
    rig.f.camera.stop_pictures();
    lose_signal(ENOLCK);
    ASSERT_TRUE(eventually([&] { return rig.notified({"no_signal", "no_sync", 2000}); }));
    // The timings come back before the pictures, and at the old size: a different size would stop
    // the pipeline instead of resuming it.
    lock(1920, 1080);
    rig.f.camera.start_picture("/dev/video0", 100);
    while (rx.try_recv()) {
    }
    ASSERT_EQ(collect(rx, 2).size(), 2u) << "streaming again at the same geometry";
    EXPECT_TRUE(p->is_running());
    // The callback writes notes from another thread. They are cleared so that the next round waits
    // for its own no_sync note and does not find this one. The guard's name hides the fixture's
    // lock() until the end of the round.
    std::lock_guard lock(rig.notes_mutex);
    rig.notes.clear();
  }
}

TEST_F(BridgeRig, SourceChangeToANewGeometryStopsForARebuild) {
  lock(1920, 1080);
  auto p = rig.make(nv12(1920, 1080));
  auto rx = p->subscribe();
  ASSERT_TRUE(p->start(bridged));
  rig.f.camera.start_picture("/dev/video0", 100);
  ASSERT_EQ(collect(rx, 2).size(), 2u);
  // The new timings must be in place before the event is pushed, because the event only says that
  // something changed and the size is read from the bridge.
  lock(1280, 720);
  rig.f.camera.push_event("/dev/v4l-subdev0", V4L2_EVENT_SOURCE_CHANGE, V4L2_EVENT_SRC_CH_RESOLUTION);
  ASSERT_TRUE(eventually([&] { return !p->is_running(); }));
  // There is no retry time, as this pipeline does not resume by itself.
  EXPECT_TRUE(rig.notified({"device_busy", "config_changing", std::nullopt}));
  // The new size stays readable after the stop, so the owner can build the next pipeline from it.
  // A change of geometry is not an error, hence the empty last error.
  EXPECT_EQ(p->capture_geometry(), (CaptureGeometry{1280, 720, PixelFormat::Nv12}));
  EXPECT_FALSE(p->last_error());
}

}  // namespace
}  // namespace tessery::video::pipeline

namespace tessery::video::pipeline {
namespace {

TEST_F(BridgeRig, StopWaitsForACaptureThreadInTheNoSignalPoll) {
  lock(1920, 1080);
  auto p = rig.make(nv12(1920, 1080));
  auto rx = p->subscribe();
  ASSERT_TRUE(p->start(bridged));
  rig.f.camera.start_picture("/dev/video0", 100);
  ASSERT_EQ(collect(rx, 2).size(), 2u);
  rig.f.camera.stop_pictures();
  lose_signal(ENOLCK);
  // Waiting for this note first makes the stop meet the capture thread in its no-signal polling
  // and not in an ordinary dequeue.
  ASSERT_TRUE(eventually([&] { return rig.notified({"no_signal", "no_sync", 550}); }))
      << "the capture thread polls the bridge";
  p->stop_and_wait();
  // Checked without waiting: stop_and_wait() may return only after the polling thread has let go
  // of both devices.
  EXPECT_EQ(rig.f.camera.open_count(), 0) << "neither the device nor the bridge is still open";
}

}  // namespace
}  // namespace tessery::video::pipeline
