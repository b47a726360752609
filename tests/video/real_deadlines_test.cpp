// The production deadlines (10 s probe, 3 s DV probe, 2 s capture wait), once each. The three
// waits run side by side, so the whole test takes about ten seconds.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>

#include "sysfs_tree.hpp"
#include "video/capture/frame_capture.hpp"
#include "video/device/discovery.hpp"
#include "video/device/dv_timings.hpp"
#include "video_fixture.hpp"

namespace tessery::video {
namespace {

using clock_type = std::chrono::steady_clock;
using testing::FakePlatform;

TEST(RealDeadlines, ProbeDvProbeAndCaptureWait) {
  FakePlatform f;
  // Replaces every platform setting, so the fake camera and both directory roots have to be put
  // back afterwards.
  f.platform = VideoPlatform{};  // the real deadlines
  f.platform.raw = &f.camera;
  testing::SysfsTree tree;
  f.platform.dev_root = tree.dev;
  f.platform.sysfs_root = tree.sys;

  auto stuck = FakePlatform::uvc(tree.node("video0", "HDMI capture", "uvcvideo"));
  f.camera.add_node(stuck);
  // The only node in the tree never answers its capability query, so discovery must run into its
  // deadline and return an empty list, not an error.
  f.camera.hang(stuck.path, "VIDIOC_QUERYCAP");
  f.camera.add_node(FakePlatform::bridge());
  f.camera.hang("/dev/v4l-subdev0", "VIDIOC_QUERY_DV_TIMINGS");
  f.camera.add_node(FakePlatform::uvc("/dev/video9"));

  // Measures the job alone; opening the descriptor or the stream stays outside the measured time.
  auto timed = [](auto job) {
    auto start = clock_type::now();
    job();
    return clock_type::now() - start;
  };
  // The explicit launch policy matters: a deferred job would run only inside get(), one after the
  // other.
  auto discovery = std::async(std::launch::async, [&] {
    return timed([&] { EXPECT_TRUE(enumerate_video_devices(f.platform)->empty()); });
  });
  auto dv = std::async(std::launch::async, [&] {
    auto fd = std::move(*v4l2::Fd::open(f.camera, "/dev/v4l-subdev0", O_RDWR));
    return timed([&] {
      EXPECT_FALSE(
          probe_dv_timings_threaded(fd, CsiBridgeKind::Rk628, f.platform.dv_probe_timeout));
    });
  });
  auto capture = std::async(std::launch::async, [&] {
    auto s = open_capture_stream("/dev/video9", 640, 480, PixelFormat::Yuyv, 0, 2, std::nullopt,
                                 f.platform);
    std::vector<std::byte> buffer;
    return timed(
        [&] { EXPECT_EQ(capture_next_frame(*s, buffer).error().text, "capture timeout"); });
  });
  using std::chrono::milliseconds;
  auto d = discovery.get(), p = dv.get(), c = capture.get();
  // Only lower bounds are checked, since a loaded machine may take longer.
  EXPECT_GE(d, milliseconds(10'000));
  EXPECT_GE(p, milliseconds(3'000));
  EXPECT_GE(c, milliseconds(2'000));
  // Lets the hung calls return while the fake camera still exists; after that every descriptor
  // opened on it must be closed.
  f.camera.release();
  EXPECT_TRUE(f.camera.wait_open_count(0));
}

}  // namespace
}  // namespace tessery::video
