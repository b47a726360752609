#include "video/capture/frame_capture.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "video/capture/capture_access.hpp"
#include "video_fixture.hpp"

namespace tessery::video {
namespace {

using testing::FakePlatform;

std::vector<std::byte> bytes(std::size_t n, std::byte value = std::byte{1}) {
  return std::vector<std::byte>(n, value);
}

struct Capture : ::testing::Test {
  FakePlatform f;
  std::vector<std::byte> buffer;

  CaptureStream open(fakes::FakeNodeConfig node, PixelFormat format, std::uint32_t w,
                     std::uint32_t h, std::optional<SubdevSpec> subdev = std::nullopt) {
    f.camera.add_node(std::move(node));
    auto s = open_capture_stream("/dev/video0", w, h, format, 0, 2, subdev, f.platform);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  bool feed(std::vector<std::vector<std::byte>> planes, std::vector<std::uint32_t> offsets = {}) {
    return f.camera.feed_frame("/dev/video0",
                               {.planes = std::move(planes), .data_offsets = std::move(offsets)});
  }
};

TEST_F(Capture, SizeCheckAgainstTheFormat) {
  auto s = open(FakePlatform::uvc(), PixelFormat::Yuyv, 1920, 1080);
  ASSERT_EQ(s.stride(), 3840u);
  ASSERT_TRUE(feed({bytes(4147200, std::byte{0x42})}));
  auto frame = capture_next_frame(s, buffer);
  ASSERT_TRUE(frame) << frame.error().text;
  EXPECT_EQ(frame->bytes_used, 4147200u);
  EXPECT_EQ(buffer.size(), 4147200u);
  EXPECT_EQ(buffer.back(), std::byte{0x42});
  const auto* storage = buffer.data();

  ASSERT_TRUE(feed({bytes(4147199)}));
  auto short_frame = capture_next_frame(s, buffer);
  ASSERT_FALSE(short_frame);
  EXPECT_TRUE(is_source_change_error(short_frame.error()));
  // Both buffers went back to the driver, and a frame of a size seen before reuses the storage.
  ASSERT_TRUE(feed({bytes(4147200)}));
  ASSERT_TRUE(feed({bytes(0)}));
  ASSERT_TRUE(capture_next_frame(s, buffer));
  EXPECT_EQ(buffer.data(), storage);
  auto empty = capture_next_frame(s, buffer);  // a frame of 0 bytes passes
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes_used, 0u);
}

TEST_F(Capture, CompressedFramesHaveNoFixedSize) {
  auto s = open(FakePlatform::uvc(), PixelFormat::Mjpeg, 1280, 720);
  ASSERT_TRUE(feed({bytes(12345)}));
  auto frame = capture_next_frame(s, buffer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes_used, 12345u);
}

TEST_F(Capture, PlanesAreJoinedWithinTheirMappings) {
  auto node = FakePlatform::uvc();
  node.multiplanar = true;
  node.planes = 2;
  node.formats = {};
  node.fourcc = V4L2_PIX_FMT_MJPEG;
  auto s = open(node, PixelFormat::Mjpeg, 64, 64);
  ASSERT_TRUE(feed({bytes(100, std::byte{1}), bytes(50, std::byte{2})}));
  auto frame = capture_next_frame(s, buffer);
  ASSERT_TRUE(frame) << frame.error().text;
  ASSERT_EQ(frame->bytes_used, 150u);
  EXPECT_EQ(buffer[99], std::byte{1});
  EXPECT_EQ(buffer[100], std::byte{2});

  // A plane whose data offset lies beyond its mapping contributes nothing.
  v4l2_plane planes[2]{};
  planes[0].bytesused = 10, planes[0].length = 4096;
  planes[1].bytesused = (1 << 19) + 10, planes[1].length = 1 << 20, planes[1].data_offset = 1 << 19;
  v4l2_buffer reply{};
  reply.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, reply.memory = V4L2_MEMORY_MMAP,
  reply.length = 2;
  f.camera.feed_raw_reply("/dev/video0", reply, {planes[0], planes[1]});
  frame = capture_next_frame(s, buffer);
  ASSERT_TRUE(frame) << frame.error().text;
  EXPECT_EQ(frame->bytes_used, 10u);
}

TEST_F(Capture, RepliesThatDoNotFitTheMappingsAskForAReopen) {
  auto node = FakePlatform::uvc();
  node.multiplanar = true;
  auto s = open(node, PixelFormat::Yuyv, 640, 480);
  v4l2_buffer reply{};
  reply.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, reply.memory = V4L2_MEMORY_MMAP,
  reply.length = 1;
  reply.index = 7;
  v4l2_plane plane{};
  plane.bytesused = 10, plane.length = 10;
  f.camera.feed_raw_reply("/dev/video0", reply, {plane});
  auto r = capture_next_frame(s, buffer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_source_change_error(r.error()));

  reply.index = 0, reply.length = 2;
  f.camera.feed_raw_reply("/dev/video0", reply, {plane, plane});
  r = capture_next_frame(s, buffer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_source_change_error(r.error()));
}

TEST_F(Capture, PollOutcomes) {
  auto s = open(FakePlatform::uvc(), PixelFormat::Yuyv, 640, 480);
  auto timeout = capture_next_frame(s, buffer);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().kind, CaptureError::Kind::timeout);
  EXPECT_EQ(timeout.error().text, "capture timeout");
  EXPECT_FALSE(is_source_change_error(timeout.error()));

  // An event wins over a frame that is ready at the same time; the drain stops at 16.
  ASSERT_TRUE(feed({bytes(640 * 480 * 2)}));
  for (int i = 0; i < 20; ++i)
    f.camera.push_event("/dev/video0", V4L2_EVENT_SOURCE_CHANGE, V4L2_EVENT_SRC_CH_RESOLUTION);
  EXPECT_TRUE(is_source_change_error(capture_next_frame(s, buffer).error()));
  EXPECT_EQ(drain_v4l2_events(CaptureAccess::fd(s)), 4);

  f.camera.fail("/dev/video0", "poll", EINTR);
  auto os = capture_next_frame(s, buffer);
  ASSERT_FALSE(os);
  EXPECT_EQ(os.error().kind, CaptureError::Kind::os);
  EXPECT_EQ(os.error().errnum, EINTR);
  EXPECT_FALSE(is_source_change_error(os.error()));

  f.camera.set_poll_flags("/dev/video0", POLLERR);
  EXPECT_TRUE(is_source_change_error(capture_next_frame(s, buffer).error()));
}

TEST_F(Capture, DeviceErrorsDuringCapture) {
  auto s = open(FakePlatform::uvc(), PixelFormat::Yuyv, 640, 480);
  const std::pair<int, const char*> cases[] = {
      {EPIPE, "dqbuf failed: end-of-stream reached"},
      {EPROTO, "dqbuf failed: unexpected ioctl error: EPROTO: Protocol error"},
      {ENODEV, "dqbuf failed: unexpected ioctl error: ENODEV: No such device"},
  };
  for (auto [error, text] : cases) {
    ASSERT_TRUE(feed({bytes(640 * 480 * 2)}));
    f.camera.fail("/dev/video0", "VIDIOC_DQBUF", error);
    auto r = capture_next_frame(s, buffer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, text);
    ASSERT_TRUE(capture_next_frame(s, buffer));  // the frame is still there
  }
  ASSERT_TRUE(feed({bytes(640 * 480 * 2)}));
  f.camera.fail("/dev/video0", "VIDIOC_QBUF", EIO);
  EXPECT_EQ(capture_next_frame(s, buffer).error().text,
            "Video error: Failed to queue buffer: unexpected ioctl error: EIO: I/O error");

  f.camera.unplug("/dev/video0");
  EXPECT_TRUE(is_source_change_error(capture_next_frame(s, buffer).error()));
}

TEST_F(Capture, BridgeSourceChangeSignalLossAndReturn) {
  f.camera.add_node(FakePlatform::bridge());
  const SubdevSpec bridge{"/dev/v4l-subdev0", CsiBridgeKind::Rk628};
  auto s = open(FakePlatform::rkcif(), PixelFormat::Nv12, 1920, 1080, bridge);
  ASSERT_TRUE(feed({bytes(1920 * 1080 * 3 / 2)}));
  f.camera.push_event("/dev/v4l-subdev0", V4L2_EVENT_SOURCE_CHANGE, V4L2_EVENT_SRC_CH_RESOLUTION);
  auto r = capture_next_frame(s, buffer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_source_change_error(r.error()));

  // The loop re-opens: the cable is gone, then the source comes back at another mode.
  f.camera.set_dv_timings("/dev/v4l-subdev0", std::nullopt, ENOLINK);
  s = CaptureStream(std::move(s));
  { auto dropped = std::move(s); }
  auto reopen =
      open_capture_stream("/dev/video0", 1920, 1080, PixelFormat::Nv12, 0, 2, bridge, f.platform);
  ASSERT_FALSE(reopen);
  EXPECT_EQ(reopen.error().text(), "no_cable");
  f.camera.set_dv_timings("/dev/v4l-subdev0",
                          fakes::make_dv_timings(1280, 720, 74'250'000, 1650, 750));
  reopen =
      open_capture_stream("/dev/video0", 1920, 1080, PixelFormat::Nv12, 0, 2, bridge, f.platform);
  ASSERT_TRUE(reopen) << reopen.error().message();
  EXPECT_EQ(reopen->width(), 1280u);
  ASSERT_TRUE(feed({bytes(1280 * 720 * 3 / 2)}));
  EXPECT_TRUE(capture_next_frame(*reopen, buffer));
}

TEST(CaptureErrors, SourceChangeTestAndPublishing) {
  EXPECT_TRUE(is_source_change_error(CaptureError::general("v4l2_source_changed")));
  EXPECT_FALSE(is_source_change_error(CaptureError::general("v4l2_source_changed ")));
  EXPECT_FALSE(is_source_change_error(CaptureError::general("V4L2_SOURCE_CHANGED")));
  EXPECT_FALSE(is_source_change_error(CaptureError::os(ENODEV)));
  EXPECT_EQ(error_to_string(CaptureError::os(ENODEV)), "No such device (os error 19)");

  PipelineSignals pipeline;
  publish_frame_sequence(pipeline, 5);  // nobody listens: nothing changes
  EXPECT_EQ(pipeline.frame_sequence.borrow(), 0u);
  auto rx = pipeline.frame_sequence.subscribe();
  publish_frame_sequence(pipeline, 6);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 6u);
  set_pipeline_last_error(pipeline, "gone");
  EXPECT_EQ(pipeline.last_error, "gone");

  FrameBufferPool pool;
  auto first = pool.take();
  EXPECT_GE(first.capacity(), 128u);
  first.resize(1000);
  auto* storage = first.data();
  pool.give(std::move(first));
  auto again = pool.take();
  EXPECT_EQ(again.data(), storage);
}

}  // namespace
}  // namespace tessery::video
