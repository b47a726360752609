#include "video/capture/capture_stream.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "video_fixture.hpp"

namespace tessery::video {
namespace {

using testing::FakePlatform;

const SubdevSpec kBridge{"/dev/v4l-subdev0", CsiBridgeKind::Rk628};

TEST(CaptureStream, OpensAUvcDeviceAtTheRequestedSize) {
  FakePlatform f;
  f.camera.add_node(FakePlatform::uvc());
  auto s = open_capture_stream("/dev/video0", 1280, 720, PixelFormat::Yuyv, 30, 4, std::nullopt,
                               f.platform);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->width(), 1280u);
  EXPECT_EQ(s->height(), 720u);
  EXPECT_EQ(s->stride(), 2560u);
  EXPECT_EQ(s->format(), PixelFormat::Yuyv);
  EXPECT_EQ(s->queue_type(), 1u);
  EXPECT_EQ(s->buffer_count(), 4u);
  EXPECT_EQ(s->timeout(), std::chrono::milliseconds(100));
  EXPECT_TRUE(f.camera.streaming("/dev/video0"));
  EXPECT_FALSE(f.called("VIDIOC_QUERY_DV_TIMINGS"));
  EXPECT_TRUE(f.called("VIDIOC_S_PARM"));
  EXPECT_TRUE(f.called("VIDIOC_SUBSCRIBE_EVENT", "/dev/video0"));
  EXPECT_EQ(f.camera.mapping_count(), 4);

  s = fail(AppError::internal("closed"));  // the device is free again once the stream is gone
  f.camera.clear_calls();
  s = open_capture_stream("/dev/video0", 640, 480, PixelFormat::Mjpeg, 0, 2, std::nullopt,
                          f.platform);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(f.called("VIDIOC_S_PARM"));
  EXPECT_EQ(s->format(), PixelFormat::Mjpeg);
}

TEST(CaptureStream, TearDownReleasesEverythingInOrder) {
  FakePlatform f;
  f.camera.add_node(FakePlatform::rkcif());
  f.camera.add_node(FakePlatform::bridge());
  {
    auto s = open_capture_stream("/dev/video0", 1280, 720, PixelFormat::Nv12, 60, 2, kBridge,
                                 f.platform);
    ASSERT_TRUE(s) << s.error().message();
    f.camera.clear_calls();
  }
  EXPECT_EQ(f.call_names(),
            (std::vector<std::string>{"VIDIOC_STREAMOFF", "VIDIOC_UNSUBSCRIBE_EVENT", "munmap",
                                      "munmap", "VIDIOC_REQBUFS", "close", "close"}));
  auto calls = f.camera.calls();
  EXPECT_EQ(calls[5].path, "/dev/video0");
  EXPECT_EQ(calls[6].path, "/dev/v4l-subdev0");
  EXPECT_EQ(f.camera.open_count(), 0);
  EXPECT_EQ(f.camera.allocated_buffers("/dev/video0"), 0u);
}

TEST(CaptureStream, BridgeWithoutSignalRefusesBeforeTheVideoNode) {
  const std::pair<int, const char*> cases[] = {
      {ENOLINK, "no_cable"}, {ENOLCK, "no_sync"}, {ERANGE, "out_of_range"}, {ENODATA, "no_signal"}};
  for (auto [error, key] : cases) {
    FakePlatform f;
    f.camera.add_node(FakePlatform::rkcif());
    auto bridge = FakePlatform::bridge();
    bridge.dv_timings.reset();
    bridge.dv_errno = error;
    f.camera.add_node(bridge);
    auto s = open_capture_stream("/dev/video0", 1920, 1080, PixelFormat::Nv12, 60, 4, kBridge,
                                 f.platform);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), AppError::Kind::capture_no_signal);
    EXPECT_EQ(s.error().text(), key);
    EXPECT_EQ(s.error().message(), std::string("Capture has no valid signal: ") + key);
    EXPECT_FALSE(f.called("open", "/dev/video0"));
    EXPECT_EQ(f.camera.open_count(), 0);
  }
}

TEST(CaptureStream, LockedBridgeModeWinsOverTheRequestedSize) {
  FakePlatform f;
  f.camera.add_node(FakePlatform::rkcif());
  f.camera.add_node(FakePlatform::bridge());
  auto s =
      open_capture_stream("/dev/video0", 1280, 720, PixelFormat::Nv12, 0, 4, kBridge, f.platform);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->width(), 1920u);
  EXPECT_EQ(s->height(), 1080u);
  EXPECT_EQ(s->queue_type(), 9u);
  EXPECT_EQ(s->bridge_kind(), CsiBridgeKind::Rk628);
  EXPECT_TRUE(s->subdev_fd());
  EXPECT_TRUE(f.camera.applied_dv_timings("/dev/v4l-subdev0"));
  // The sub-device's subscription stands for the video node's.
  EXPECT_FALSE(f.called("VIDIOC_SUBSCRIBE_EVENT", "/dev/video0"));
  EXPECT_TRUE(f.called("VIDIOC_SUBSCRIBE_EVENT", "/dev/v4l-subdev0"));
}

TEST(CaptureStream, HdmiReceiverVideoNodeChecksItsOwnTimings) {
  for (auto [w, ok] : {std::pair{64u, false}, {65u, true}}) {
    FakePlatform f;
    auto node = FakePlatform::uvc();
    node.driver = "rk_hdmirx";
    node.formats = {};
    node.dv_timings = fakes::make_dv_timings(w, 65, 1'000'000, w + 10, 75);
    f.camera.add_node(node);
    auto s = open_capture_stream("/dev/video0", 1920, 1080, PixelFormat::Yuyv, 0, 2, std::nullopt,
                                 f.platform);
    EXPECT_EQ(bool(s), ok);
    if (ok)
      EXPECT_EQ(s->width(), 65u);
    else
      EXPECT_EQ(s.error().text(), "no_signal");
  }
  const std::pair<const char*, bool> drivers[] = {{"RK_HDMIRX", true},
                                                  {"tc358743", true},
                                                  {"tc358743x", false},
                                                  {"rkcif-mipi", true},
                                                  {"uvcvideo", false}};
  for (auto [d, expected] : drivers) EXPECT_EQ(is_hdmi_receiver_driver(d), expected) << d;
}

TEST(CaptureStream, DriverAnswersShapeTheStream) {
  {
    FakePlatform f;
    auto node = FakePlatform::uvc();
    node.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    node.multiplanar = true;
    node.formats = {};
    f.camera.add_node(node);
    auto s = open_capture_stream("/dev/video0", 640, 480, PixelFormat::Yuyv, 0, 2, std::nullopt,
                                 f.platform);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->queue_type(), 9u);
  }
  {
    FakePlatform f;
    auto node = FakePlatform::uvc();
    node.answer_fourcc = v4l2_fourcc('H', '2', '6', '4');
    node.answer_without_layout = true;
    node.max_buffers = 3;
    f.camera.add_node(node);
    auto s = open_capture_stream("/dev/video0", 1280, 720, PixelFormat::Yuyv, 0, 4, std::nullopt,
                                 f.platform);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->format(), PixelFormat::Yuyv);
    EXPECT_EQ(s->stride(), 2560u);  // no layout in the answer: width times bytes per pixel
    EXPECT_EQ(s->buffer_count(), 3u);
  }
  {
    FakePlatform f;
    auto node = FakePlatform::uvc();
    node.max_buffers = 0;
    f.camera.add_node(node);
    auto s = open_capture_stream("/dev/video0", 1280, 720, PixelFormat::Yuyv, 0, 4, std::nullopt,
                                 f.platform);
    EXPECT_EQ(s.error().message(), "Video error: Driver returned zero capture buffers");
  }
}

TEST(CaptureStream, EveryFailingStepLeavesNothingBehind) {
  struct Case {
    const char* call;
    int error;
    const char* message;
  };
  const Case cases[] = {
      {"open", ENOENT, "Video error: Failed to open device: No such file or directory"},
      {"VIDIOC_QUERYCAP", EIO,
       "Video error: Failed to query capabilities: ioctl error: EIO: I/O error"},
      {"VIDIOC_G_FMT", EIO,
       "Video error: Failed to get device format: unexpected ioctl error: EIO: I/O error"},
      {"VIDIOC_S_FMT", EBUSY, "Video error: Failed to set device format: device currently busy"},
      {"VIDIOC_REQBUFS", EBUSY,
       "Video error: Failed to request buffers: ioctl error: EBUSY: Device or resource busy"},
      {"VIDIOC_QUERYBUF", EINVAL,
       "Video error: Failed to query buffer 0: unsupported queue or out-of-bounds index"},
      {"mmap", ENOMEM, "Video error: Failed to mmap buffer 0: ENOMEM: Out of memory"},
      {"VIDIOC_QBUF", EIO,
       "Video error: Failed to queue buffer: unexpected ioctl error: EIO: I/O error"},
      {"VIDIOC_STREAMON", EPIPE,
       "Video error: Failed to start capture stream: invalid pad configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    FakePlatform f;
    f.camera.add_node(FakePlatform::uvc());
    f.camera.fail("/dev/video0", c.call, c.error);
    auto s = open_capture_stream("/dev/video0", 1280, 720, PixelFormat::Yuyv, 0, 2, std::nullopt,
                                 f.platform);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(f.camera.open_count(), 0);
    EXPECT_EQ(f.camera.mapping_count(), 0);
    EXPECT_EQ(f.camera.allocated_buffers("/dev/video0"), 0u);
  }
}

TEST(CaptureStream, BusyDeviceIsRefused) {
  FakePlatform f;
  f.camera.add_node(FakePlatform::uvc());
  auto first = open_capture_stream("/dev/video0", 1280, 720, PixelFormat::Yuyv, 0, 2, std::nullopt,
                                   f.platform);
  ASSERT_TRUE(first);
  auto second = open_capture_stream("/dev/video0", 1280, 720, PixelFormat::Yuyv, 0, 2, std::nullopt,
                                    f.platform);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Video error: Failed to set device format: device currently busy");
  EXPECT_TRUE(f.camera.streaming("/dev/video0"));  // the first stream is untouched
}

}  // namespace
}  // namespace tessery::video
