/*
 * Checks the stream manager on a streamer that runs against a fake camera. The video info is read
 * through the manager while the test sets the streamer's state by hand. The start and stop tests
 * go through real initialisation and the control adapter, where the manager's mode decides whether
 * a start request begins a capture. Coroutines are driven to their end by the rig's run, so each
 * step has finished before the next check.
 */
#include "video/stream_manager/stream_manager.hpp"

#include <gtest/gtest.h>

#include "streamer_fixture.hpp"
#include "video/stream_manager/stream_control_adapter.hpp"

namespace tessery::video {
namespace {

using testing::FakePlatform;
using testing::StreamerRig;

TEST(VideoInfo, FollowsTheStreamerState) {
  StreamerRig rig;
  auto manager = VideoStreamManager::create(rig.streamer);
  auto info = rig.run(collect_video_info(manager));
  // With no device chosen the optional fields stay empty, but the mode and the frame rate are
  // still reported.
  EXPECT_FALSE(info.available);
  EXPECT_FALSE(info.device);
  EXPECT_FALSE(info.format);
  EXPECT_FALSE(info.resolution);
  EXPECT_FALSE(info.online);
  EXPECT_FALSE(info.error);
  EXPECT_EQ(info.stream_mode, "mjpeg");
  EXPECT_EQ(info.fps, 30u);

  struct Row {
    StreamerState state;
    bool online;
    std::optional<std::string> error;
  };
  // Only Streaming is online. Both signal losses share one message, while recovery, a lost device
  // and a busy one are offline without an error.
  const Row rows[] = {
      {StreamerState::Ready, false, std::nullopt},
      {StreamerState::Streaming, true, std::nullopt},
      {StreamerState::NoCable, false, "No video signal"},
      {StreamerState::UvcCaptureStall, false, "No video signal"},
      {StreamerState::Error, false, "Video stream error"},
      {StreamerState::Recovering, false, std::nullopt},
      {StreamerState::DeviceLost, false, std::nullopt},
      {StreamerState::DeviceBusy, false, std::nullopt},
  };
  VideoDeviceInfo device;
  device.path = "/dev/video0";
  rig.streamer->set_current_device(device);
  // Changes a copy of the current settings, so the resolution expected below is the one the
  // streamer already had.
  auto config = rig.streamer->current_capture_config();
  config.device_path = device.path;
  config.format = PixelFormat::Yuyv;
  rig.streamer->set_config(config);
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.state));
    // Sets the state without starting a capture, so the online flag here can come from the state
    // alone.
    rig.streamer->set_state(row.state);
    auto v = rig.run(collect_video_info(manager));
    EXPECT_TRUE(v.available);
    EXPECT_EQ(v.device, "/dev/video0");
    EXPECT_EQ(v.format, "YUYV");
    EXPECT_EQ(v.resolution, (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
    EXPECT_EQ(v.online, row.online);
    EXPECT_EQ(v.error, row.error);
  }
  manager->set_mode(config::StreamMode::webrtc);
  // WebRTC mode is reported by its codec, not by the name of the mode.
  EXPECT_EQ(rig.run(collect_video_info(manager)).stream_mode, "h264");
}

TEST(StreamManager, TheAudioHookHoldsTheManagerWeakly) {
  StreamerRig rig;
  auto manager = VideoStreamManager::create(rig.streamer);
  auto hook = audio_recovered_hook(manager);
  // A hook that owned the manager would make this 2 and keep it alive after the reset below.
  EXPECT_EQ(manager.use_count(), 1);
  std::weak_ptr<VideoStreamManager> weak = manager;
  manager.reset();
  EXPECT_TRUE(weak.expired());
  hook();  // the manager is gone: left alone
}

TEST(StreamManager, InitialisesTheStreamerAndStartsItOnlyInMjpegMode) {
  StreamerRig rig;
  auto path = rig.add("video0", FakePlatform::uvc());
  rig.f.camera.start_picture(path, 100);
  auto manager = VideoStreamManager::create(rig.streamer);
  // Initialising in WebRTC mode finds the device and leaves the streamer ready, without capturing.
  rig.run(init_stream_manager(manager, config::StreamMode::webrtc));
  EXPECT_EQ(rig.streamer->state(), StreamerState::Ready);
  EXPECT_EQ(manager->mode(), config::StreamMode::webrtc);

  auto control = make_stream_control(manager);
  // The call succeeds although it starts nothing: in this mode that is no error.
  ASSERT_TRUE(rig.run(control->ensure_streamer_started()));
  EXPECT_FALSE(rig.streamer->capture_active()) << "WebRTC mode only keeps capture initialised";
  EXPECT_FALSE(rig.run(control->mjpeg_mode_active()));

  manager->set_mode(config::StreamMode::mjpeg);
  // A client is registered before the start, so the MJPEG side has a viewer when the capture
  // begins.
  auto viewer = control->mjpeg_handler()->register_client("viewer");
  ASSERT_TRUE(rig.run(control->ensure_streamer_started()));
  // The capture counts as active as soon as the call returns; the Streaming state follows later,
  // hence the wait.
  EXPECT_TRUE(rig.streamer->capture_active());
  // Streaming once the first frame came.
  EXPECT_TRUE(rig.wait_for([&] { return rig.state_is(StreamerState::Streaming); }));
  EXPECT_EQ(rig.run(control->streamer_state()), StreamerState::Streaming);
  ASSERT_TRUE(rig.run(control->stop_streamer()));
  // A stop goes back to Ready, not to Uninitialized.
  EXPECT_EQ(rig.streamer->state(), StreamerState::Ready);
}

// A missing device does not make initialisation throw: it returns, and the streamer stays
// uninitialised.
TEST(StreamManager, InitWithoutDeviceGoesOn) {
  StreamerRig rig;
  auto manager = VideoStreamManager::create(rig.streamer);
  rig.run(init_stream_manager(manager, config::StreamMode::mjpeg));
  EXPECT_EQ(rig.streamer->state(), StreamerState::Uninitialized);
}

}  // namespace
}  // namespace tessery::video
