#include "video/streamer/video_streamer.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "hwcodec/log_capture.hpp"
#include "streamer_fixture.hpp"
#include "system_event.hpp"

namespace tessery::video {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::StreamerRig;

// ---- state events -------------------------------------------------------------------------------

struct Published {
  std::vector<SystemEvent> events;
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  EventReceiver rx = *bus->subscribe("*");
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) out.push_back(serialize_system_event(*e));
    return out;
  }
};

TEST(StreamerEvents, DuplicateStateEventsArePublishedOnce) {
  auto streamer = VideoStreamer::create(StreamerEnv{});
  Published p;
  // Before the bus is set events vanish and leave no record behind.
  streamer->publish_state();
  streamer->set_event_bus(p.bus);

  struct Step {
    std::optional<StreamerState> state;
    std::optional<std::uint64_t> retry;
    std::optional<std::string> device;
    const char* published;  // nullptr: dropped as a duplicate
  };
  const Step steps[] = {
      {StreamerState::Uninitialized,
       {},
       {},
       R"({"event":"stream.state_changed","data":{"state":"uninitialized","device":null}})"},
      {{}, {}, {}, nullptr},
      {StreamerState::NoCable, 1000, "/dev/video0",
       R"({"event":"stream.state_changed","data":{"state":"no_signal","device":"/dev/video0","reason":"no_cable","next_retry_ms":1000}})"},
      {StreamerState::NoSync,
       {},
       {},
       R"({"event":"stream.state_changed","data":{"state":"no_signal","device":"/dev/video0","reason":"no_sync","next_retry_ms":1000}})"},
      {{},
       2000,
       {},
       R"({"event":"stream.state_changed","data":{"state":"no_signal","device":"/dev/video0","reason":"no_sync","next_retry_ms":2000}})"},
      // A new device alone is no new condition.
      {{}, {}, "/dev/video4", nullptr},
      {StreamerState::Recovering,
       0,
       {},
       R"({"event":"stream.state_changed","data":{"state":"device_lost","device":"/dev/video4","reason":"recovering"}})"},
      {StreamerState::DeviceLost,
       {},
       {},
       R"({"event":"stream.state_changed","data":{"state":"device_lost","device":"/dev/video4","reason":"device_lost"}})"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.published ? step.published : "duplicate");
    if (step.state) streamer->set_state(*step.state);
    if (step.retry) streamer->set_next_retry_ms(*step.retry);
    if (step.device) {
      VideoDeviceInfo d;
      d.path = *step.device;
      streamer->set_current_device(d);
    }
    streamer->publish_state();
    auto out = p.drain();
    if (step.published)
      EXPECT_EQ(out, std::vector<std::string>{step.published});
    else
      EXPECT_TRUE(out.empty()) << out.front();
  }
  // Other topics pass unchanged and leave the record alone.
  streamer->publish_streamer_event(StreamRecovered{"/dev/video4"});
  streamer->publish_state();
  EXPECT_EQ(p.drain(), std::vector<std::string>{
                           R"({"event":"stream.recovered","data":{"device":"/dev/video4"}})"});
}

// ---- selection ----------------------------------------------------------------------------------

VideoDeviceInfo device(std::string driver, bool signal,
                       std::vector<std::pair<PixelFormat, std::vector<Resolution>>> formats) {
  VideoDeviceInfo d;
  d.path = "/dev/video0";
  d.driver = std::move(driver);
  d.has_signal = signal;
  for (auto& [format, sizes] : formats) {
    FormatInfo f;
    f.format = format;
    for (auto r : sizes) f.resolutions.push_back({r.width, r.height, {30}});
    d.formats.push_back(f);
  }
  return d;
}

TEST(StreamerSelection, FormatAndResolutionByKindOfDevice) {
  const std::vector<Resolution> sizes{{1920, 1080}, {1280, 720}};
  struct Case {
    const char* name;
    VideoDeviceInfo device;
    PixelFormat preferred;
    Resolution preferred_size;
    std::string expected;  // "FORMAT WxH" or the error text
  };
  const Case cases[] = {
      {"usb lists preferred",
       device("uvcvideo", true, {{PixelFormat::Mjpeg, sizes}, {PixelFormat::Yuyv, sizes}}),
       PixelFormat::Yuyv,
       {1280, 720},
       "YUYV 1280x720"},
      {"usb falls back to first",
       device("uvcvideo", true, {{PixelFormat::Mjpeg, sizes}}),
       PixelFormat::Nv12,
       {640, 480},
       "MJPEG 1920x1080"},
      {"usb without sizes keeps preferred",
       device("uvcvideo", true, {{PixelFormat::Yuyv, {}}}),
       PixelFormat::Yuyv,
       {800, 600},
       "YUYV 800x600"},
      {"bridge without signal keeps unlisted preferred",
       device("rkcif", false, {{PixelFormat::Nv12, sizes}}),
       PixelFormat::Bgr24,
       {3840, 2160},
       "BGR24 3840x2160"},
      {"bridge with signal takes first size",
       device("RKCIF", true, {{PixelFormat::Nv12, sizes}}),
       PixelFormat::Nv12,
       {1280, 720},
       "NV12 1920x1080"},
      {"hdmirx with signal falls back",
       device("rk_hdmirx", true, {{PixelFormat::Bgr24, {{3840, 2160}}}}),
       PixelFormat::Nv12,
       {1920, 1080},
       "BGR24 3840x2160"},
      {"no formats",
       device("uvcvideo", true, {}),
       PixelFormat::Mjpeg,
       {1920, 1080},
       "Video error: No supported formats found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    auto format = select_format(c.device, c.preferred);
    if (!format) {
      got = format.error().message();
    } else {
      auto r =
          select_resolution(c.device, *format, c.preferred_size.width, c.preferred_size.height);
      got = r ? fmt::format("{} {}x{}", pixel_format_name(*format), r->width, r->height)
              : r.error().message();
    }
    EXPECT_EQ(got, c.expected);
  }
  auto usb = device("uvcvideo", true, {{PixelFormat::Mjpeg, sizes}});
  EXPECT_EQ(select_resolution(usb, PixelFormat::Yuyv, 1920, 1080).error().message(),
            "Video error: Format not found");
}

// ---- start, stop and the capture loop -----------------------------------------------------------

fakes::FakeNodeConfig mjpeg_camera() {
  auto c = FakePlatform::uvc();
  c.fourcc = V4L2_PIX_FMT_MJPEG;
  return c;
}

struct Capture : ::testing::Test {
  StreamerRig rig;
  std::shared_ptr<stream::MjpegClientGuard> viewer;

  std::string start_with_viewer(fakes::FakeNodeConfig config = mjpeg_camera(), unsigned fps = 100) {
    auto path = rig.add("video0", std::move(config));
    viewer = rig.streamer->mjpeg_handler()->register_client("viewer");
    rig.f.camera.start_picture(path, fps);
    auto started = rig.run(start_video_streaming(rig.streamer));
    EXPECT_TRUE(started) << started.error().message();
    return path;
  }
  bool frames_flow(std::uint64_t count = 3) {
    auto from = rig.streamer->mjpeg_handler()->sequence();
    return rig.wait_for([&] { return rig.streamer->mjpeg_handler()->sequence() >= from + count; });
  }
  int calls(const std::string& name, const std::string& path) {
    auto names = rig.f.call_names(path);
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
};

TEST_F(Capture, FirstStartDetectsTheDeviceAndOneLoopRunsWhateverTheState) {
  auto path = start_with_viewer();
  ASSERT_TRUE(frames_flow());
  auto config = rig.streamer->current_capture_config();
  EXPECT_EQ(config.device_path, path);
  EXPECT_EQ(config.format, PixelFormat::Mjpeg);
  EXPECT_EQ(rig.states(), std::vector<std::string>{"streaming"});
  ASSERT_TRUE(rig.wait_for([&] {
    auto stats = rig.all<StreamStatsUpdate>();
    return !stats.empty() && stats.back().clients == 1 &&
           stats.back().clients_stat.contains("viewer");
  }));

  // A loop that reports another state is still the one loop: no second stream on the device.
  rig.streamer->set_state(StreamerState::DeviceBusy);
  ASSERT_TRUE(rig.run(start_video_streaming(rig.streamer)));
  rig.streamer->set_state(StreamerState::Streaming);
  ASSERT_TRUE(rig.run(start_video_streaming(rig.streamer)));
  EXPECT_EQ(calls("VIDIOC_STREAMON", path), 1);

  ASSERT_TRUE(rig.run(stop_video_streaming(rig.streamer)));
  EXPECT_FALSE(rig.streamer->capture_active());
  EXPECT_EQ(rig.streamer->state(), StreamerState::Ready);
  EXPECT_FALSE(rig.streamer->mjpeg_handler()->online());
  EXPECT_EQ(rig.f.camera.open_count(), 0);

  // A restart gets a fresh loop on the same device.
  ASSERT_TRUE(rig.run(start_video_streaming(rig.streamer)));
  ASSERT_TRUE(frames_flow());
  EXPECT_EQ(calls("VIDIOC_STREAMON", path), 2);
}

TEST_F(Capture, NoDeviceFailsTheFirstStart) {
  auto started = rig.run(start_video_streaming(rig.streamer));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Video error: No video capture devices found");
  EXPECT_EQ(rig.streamer->state(), StreamerState::Uninitialized);
  EXPECT_FALSE(rig.streamer->capture_active());
}

TEST_F(Capture, StopsWhenNobodyWatches) {
  start_with_viewer();
  ASSERT_TRUE(frames_flow());
  viewer.reset();
  ASSERT_TRUE(frames_flow()) << "the loop has seen the last viewer go";
  rig.clock.advance(4s);
  ASSERT_TRUE(frames_flow()) << "still within the idle time";
  rig.clock.advance(2s);
  // The state turns to ready, and is published, just after the capture ends.
  ASSERT_TRUE(
      rig.wait_for([&] { return !rig.streamer->capture_active() && rig.saw_state("ready"); }));
  EXPECT_EQ(rig.streamer->state(), StreamerState::Ready);
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"streaming", "ready"}));
  EXPECT_EQ(rig.streamer->capture_fps_x100(), 0u);
}

TEST_F(Capture, AutoPauseStopsTheStreamWithoutClients) {
  rig.streamer->mjpeg_handler()->set_auto_pause(
      {.auto_pause_enabled = true, .auto_pause_delay_secs = 1});
  start_with_viewer();
  ASSERT_TRUE(frames_flow());
  viewer.reset();
  // Checked every 2 s: the first check without clients starts the timer, the next one stops.
  ASSERT_TRUE(rig.wait_for(
      [&] { return !rig.streamer->capture_active() && rig.saw_state("ready"); }, 7000ms));
  EXPECT_TRUE(rig.streamer->stop_requested())
      << "stopped by the auto-pause, not the loop's idle stop";
  EXPECT_EQ(rig.streamer->state(), StreamerState::Ready);
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"streaming", "ready"}));
}

TEST_F(Capture, BusyDeviceIsTriedFiveTimesThenFails) {
  auto path = rig.add("video0", mjpeg_camera());
  ASSERT_TRUE(rig.run(init_video_streamer(rig.streamer)));
  rig.f.camera.clear_calls();
  rig.f.camera.fail_always(path, "open", EBUSY);
  viewer = rig.streamer->mjpeg_handler()->register_client("viewer");
  ASSERT_TRUE(rig.run(start_video_streaming(rig.streamer)));
  ASSERT_TRUE(rig.wait_for([&] { return !rig.streamer->capture_active(); }));
  EXPECT_EQ(calls("open", path), 5);
  EXPECT_EQ(rig.clock.sleeps(), std::vector<std::chrono::milliseconds>(5, 200ms));
  EXPECT_EQ(rig.streamer->state(), StreamerState::Error);
  // No frame came: the start never said "streaming".
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"error"}));
}

// Viewers reopen their streams on "streaming": a start says it once frames flow, not before a
// device that then fails (gone, or giving no picture).
TEST_F(Capture, StreamingIsSaidOnlyOnceFramesFlow) {
  auto path = rig.add("video0", mjpeg_camera());
  viewer = rig.streamer->mjpeg_handler()->register_client("viewer");
  ASSERT_TRUE(rig.run(start_video_streaming(rig.streamer)));
  ASSERT_TRUE(rig.wait_for([&] { return rig.saw_state("no_signal/no_signal"); }));
  EXPECT_EQ(rig.states(), std::vector<std::string>{"no_signal/no_signal"});
  EXPECT_NE(rig.streamer->state(), StreamerState::Streaming);
  rig.f.camera.start_picture(path, 100);
  ASSERT_TRUE(rig.wait_for([&] { return rig.saw_state("streaming"); }, 10000ms));
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"no_signal/no_signal", "streaming"}));
  ASSERT_TRUE(rig.run(stop_video_streaming(rig.streamer)));

  rig.f.camera.unplug(path);
  rig.collect();
  const auto before = rig.states().size();
  ASSERT_TRUE(rig.run(start_video_streaming(rig.streamer)));
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamDeviceLost>().empty(); }));
  auto after = rig.states();
  EXPECT_EQ(
      std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
      std::vector<std::string>{"device_lost/device_lost"});
  ASSERT_TRUE(rig.run(stop_video_streaming(rig.streamer)));
}

TEST_F(Capture, LostSignalBacksOffThenRestartsAndAnnouncesTheGeometry) {
  auto path = start_with_viewer();
  ASSERT_TRUE(frames_flow());
  rig.f.camera.stop_pictures();
  ASSERT_TRUE(rig.wait_for([&] { return rig.saw_state("no_signal/no_signal"); }));
  auto signal_lost_at = rig.clock.now();
  auto lost = rig.all<StreamStateChanged>().back();
  EXPECT_EQ(lost.next_retry_ms, 1000u);
  EXPECT_FALSE(rig.streamer->mjpeg_handler()->online());
  // The soft restart closes and re-probes the node only once the back-off has passed.
  ASSERT_TRUE(rig.wait_for([&] { return calls("open", path) >= 3; }));
  EXPECT_GE(rig.clock.now() - signal_lost_at, 900ms) << "not before the 1 s back-off has passed";
  auto sleeps = rig.clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.front(), 100ms);
  rig.f.camera.start_picture(path, 100);
  ASSERT_TRUE(rig.wait_for(
      [&] { return rig.saw_state("streaming") && rig.states().back() == "streaming"; }));
  ASSERT_TRUE(frames_flow());
  auto applied = rig.all<StreamConfigApplied>();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].device, path);
  EXPECT_EQ(applied[0].format, "MJPEG");
  EXPECT_EQ(applied[0].resolution, (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(rig.streamer->next_retry_ms(), 0u);
}

TEST_F(Capture, BridgeWithoutCableWaitsWithGrowingBackOff) {
  auto node = FakePlatform::rkcif();
  node.formats = {
      {V4L2_PIX_FMT_NV12, "NV12", {{.width = 1920, .height = 1080, .intervals = {{1, 30}}}}}};
  auto path = rig.add("video0", node);
  auto bridge = FakePlatform::bridge(rig.tree.node("v4l-subdev0", nullptr));
  bridge.dv_timings.reset();
  bridge.dv_errno = ENOLINK;
  rig.f.camera.add_node(bridge);
  VideoDeviceInfo info;
  info.path = path;
  info.driver = "rkcif";
  info.subdev = bridge.path;
  info.bridge_kind = "rk628";
  info.has_signal = false;
  rig.streamer->set_current_device(info);
  auto config = rig.streamer->current_capture_config();
  config.device_path = path;
  config.format = PixelFormat::Nv12;
  rig.streamer->set_config(config);
  rig.streamer->set_state(StreamerState::Ready);

  // The retry delay of each wait, keyed by the wait's event subscription.
  std::mutex m;
  std::vector<std::uint64_t> delays;
  int waits = 0;
  rig.clock.on_wait([&] {
    int subscribed = calls("VIDIOC_SUBSCRIBE_EVENT", bridge.path);
    std::lock_guard lock(m);
    if (subscribed > waits) {
      waits = subscribed;
      delays.push_back(rig.streamer->next_retry_ms());
    }
  });
  viewer = rig.streamer->mjpeg_handler()->register_client("viewer");
  ASSERT_TRUE(rig.run(start_video_streaming(rig.streamer)));
  ASSERT_TRUE(rig.wait_for([&] {
    std::lock_guard lock(m);
    return delays.size() >= 6;
  }));
  rig.clock.on_wait({});
  {
    std::lock_guard lock(m);
    delays.resize(6);
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 8000, 8000}));
  }
  EXPECT_EQ(rig.streamer->state(), StreamerState::NoCable);
  EXPECT_EQ(rig.states(), std::vector<std::string>{"no_signal/no_cable"});
  EXPECT_EQ(calls("open", path), 0) << "the video node stays closed while the bridge has no signal";

  // The cable comes back: the next probe opens the stream.
  rig.f.camera.set_dv_timings(bridge.path,
                              fakes::make_dv_timings(1920, 1080, 148'500'000, 2200, 1125));
  ASSERT_TRUE(rig.wait_for([&] { return calls("VIDIOC_STREAMON", path) == 1; }));
}

TEST_F(Capture, ASourceChangeDuringTheNoSignalWaitIsDrainedBeforeTheRetry) {
  test::LogCapture logs{{"tessery::video::streamer::capture"}};
  auto path = rig.add("video0", FakePlatform::rkcif());
  auto bridge = FakePlatform::bridge(rig.tree.node("v4l-subdev0", nullptr));
  bridge.dv_timings.reset();
  bridge.dv_errno = ENOLINK;
  rig.f.camera.add_node(bridge);
  VideoDeviceInfo info;
  info.path = path;
  info.driver = "rkcif";
  info.subdev = bridge.path;
  info.bridge_kind = "rk628";
  rig.streamer->set_current_device(info);
  auto config = rig.streamer->current_capture_config();
  config.device_path = path;
  config.format = PixelFormat::Nv12;
  rig.streamer->set_config(config);
  rig.streamer->set_state(StreamerState::Ready);

  // Three changes queued at the first wait: all three are taken, so the wait after the retry
  // does not end at once on the same ones.
  std::atomic<bool> pushed{false};
  rig.clock.on_wait([&] {
    if (calls("VIDIOC_SUBSCRIBE_EVENT", bridge.path) >= 1 && !pushed.exchange(true))
      for (int i = 0; i < 3; ++i)
        rig.f.camera.push_event(bridge.path, V4L2_EVENT_SOURCE_CHANGE,
                                V4L2_EVENT_SRC_CH_RESOLUTION);
  });
  viewer = rig.streamer->mjpeg_handler()->register_client("viewer");
  ASSERT_TRUE(rig.run(start_video_streaming(rig.streamer)));
  ASSERT_TRUE(rig.wait_for([&] {
    return logs.count("Subdev SOURCE_CHANGE during no-signal wait, retrying open immediately") == 1;
  }));
  rig.clock.on_wait({});
  EXPECT_EQ(logs.count("subdev source_change drained 3 event(s)"), 1u);
  EXPECT_GE(calls("VIDIOC_DQEVENT", bridge.path), 3);
  ASSERT_TRUE(rig.run(stop_video_streaming(rig.streamer)));
}

// ---- device loss and recovery ---------------------------------------------------------------

TEST_F(Capture, LostDeviceIsRecoveredUnderAnotherNode) {
  auto path = start_with_viewer();
  ASSERT_TRUE(frames_flow());
  rig.f.camera.fail(path, "VIDIOC_DQBUF", ENODEV);
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamDeviceLost>().empty(); }));
  // Gone for good before the first attempt looks for it (200 ms after the loss).
  rig.f.camera.unplug(path);
  auto lost = rig.all<StreamDeviceLost>().front();
  EXPECT_EQ(lost.device, path);
  EXPECT_EQ(lost.kind, DeviceKind::video);
  EXPECT_EQ(lost.reason, "dqbuf failed: unexpected ioctl error: ENODEV: No such device");
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamReconnecting>().empty(); }));
  EXPECT_EQ(rig.all<StreamReconnecting>().front().attempt, 1u);
  EXPECT_EQ(rig.all<StreamReconnecting>().front().device, path);

  // The same camera (same bus) comes back as video2.
  auto again = rig.add("video2", mjpeg_camera());
  rig.f.camera.start_picture(again, 100);
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamRecovered>().empty(); }, 8000ms));
  EXPECT_EQ(rig.all<StreamRecovered>().front().device, again);
  EXPECT_EQ(rig.streamer->current_capture_config().device_path, again);
  EXPECT_FALSE(rig.streamer->lost_device_path());
  EXPECT_FALSE(rig.streamer->recovery_in_progress());
  ASSERT_TRUE(frames_flow());
  EXPECT_EQ(rig.streamer->state(), StreamerState::Streaming);
  auto s = rig.states();
  EXPECT_NE(std::find(s.begin(), s.end(), "device_lost/device_lost"), s.end());
}

TEST_F(Capture, UnpluggedNodeIsALostDeviceAndComesBackInPlace) {
  auto path = start_with_viewer();
  ASSERT_TRUE(frames_flow());
  rig.f.camera.unplug(path);
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamDeviceLost>().empty(); }));
  rig.f.camera.replug(path);
  rig.f.camera.start_picture(path, 100);
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamRecovered>().empty(); }, 8000ms));
  EXPECT_EQ(rig.all<StreamRecovered>().front().device, path);
  ASSERT_TRUE(frames_flow());
}

TEST_F(Capture, StopEndsARecoveryWithoutAnnouncingIt) {
  auto path = start_with_viewer();
  ASSERT_TRUE(frames_flow());
  rig.f.camera.unplug(path);
  ASSERT_TRUE(rig.wait_for([&] { return !rig.all<StreamReconnecting>().empty(); }));
  // A second report while the first recovery runs changes nothing.
  rig.run(handle_device_lost(rig.streamer));
  EXPECT_EQ(rig.all<StreamDeviceLost>().size(), 1u);
  ASSERT_TRUE(rig.run(stop_video_streaming(rig.streamer)));
  ASSERT_TRUE(rig.wait_for([&] { return !rig.streamer->recovery_in_progress(); }, 4000ms));
  EXPECT_TRUE(rig.all<StreamRecovered>().empty());
  EXPECT_EQ(rig.streamer->lost_device_path(), path);
}

// ---- configuration apply ------------------------------------------------------------------------

TEST_F(Capture, ApplyAnnouncesTheChangeAndStopsCapture) {
  start_with_viewer();
  ASSERT_TRUE(frames_flow());
  auto other = rig.add("video3", FakePlatform::uvc());
  ASSERT_TRUE(
      rig.run(apply_streamer_config(rig.streamer, "AUTO", PixelFormat::Yuyv, 1280, 720, 25)));
  rig.collect();
  EXPECT_FALSE(rig.streamer->capture_active());
  EXPECT_FALSE(rig.streamer->config_changing());
  EXPECT_EQ(rig.streamer->state(), StreamerState::Ready);
  EXPECT_EQ(rig.streamer->mjpeg_handler()->client_count(), 0u);
  auto changing = rig.all<StreamConfigChanging>();
  ASSERT_EQ(changing.size(), 1u);
  EXPECT_EQ(changing[0].reason, "device_switch");
  auto applied = rig.all<StreamConfigApplied>();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].device, "AUTO");
  EXPECT_EQ(applied[0].format, "YUYV");
  EXPECT_EQ(applied[0].resolution, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  EXPECT_EQ(applied[0].fps, 25u);
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"streaming", "device_busy", "ready"}));
  auto config = rig.streamer->current_capture_config();
  EXPECT_EQ(config.fps, 25u);
  EXPECT_EQ(config.format, PixelFormat::Yuyv);
  EXPECT_TRUE(config.device_path);

  ASSERT_TRUE(
      rig.run(apply_streamer_config(rig.streamer, other, PixelFormat::Mjpeg, 640, 480, 30)));
  EXPECT_EQ(rig.streamer->current_capture_config().device_path, other);
  EXPECT_EQ(rig.streamer->current_device()->path, other);

  auto missing =
      rig.run(apply_streamer_config(rig.streamer, "/dev/video9", PixelFormat::Mjpeg, 640, 480, 30));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Video error: Video device not found");
  EXPECT_EQ(rig.streamer->state(), StreamerState::DeviceBusy);
  EXPECT_FALSE(rig.streamer->config_changing());
  EXPECT_EQ(rig.streamer->current_capture_config().device_path, other);
}

}  // namespace
}  // namespace tessery::video
