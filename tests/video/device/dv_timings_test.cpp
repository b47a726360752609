/*
 * Checks how HDMI timings and driver errors become a signal status, using bridge sub-devices and
 * video nodes of a fake camera. Classification is tested on plain timing structures, the queries
 * through file descriptors. The threaded probe works on a duplicate of the caller's descriptor, so
 * that a blocked driver call can be abandoned while the caller carries on and closes its own.
 */
#include "video/device/dv_timings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "v4l2/raw.hpp"
#include "video_fixture.hpp"

namespace tessery::video {
namespace {

using K = SignalStatus::Kind;
using testing::FakePlatform;

// The defaults form the 640x480 pattern that is not taken as a signal on an Rk628 bridge. Each
// parameter lets a test break one part of that pattern. The rate is 25175000 / (800 * 525) =
// 59.94.
v4l2_dv_timings vga(std::uint64_t clock = 25'175'000, std::uint8_t vic = 1,
                    std::uint32_t flags = V4L2_DV_FL_HAS_CEA861_VIC) {
  auto t = fakes::make_dv_timings(640, 480, clock, 800, 525);
  t.bt.cea861_vic = vic;
  t.bt.flags = flags;
  return t;
}

TEST(DvTimings, ErrnoMapping) {
  const std::pair<int, K> cases[] = {
      {ENOLINK, K::NoCable},  {ENOLCK, K::NoSync},    {EIO, K::NoSync},
      {ETIMEDOUT, K::NoSync}, {EREMOTEIO, K::NoSync}, {ERANGE, K::OutOfRange},
      {ENODATA, K::NoSignal}, {EINVAL, K::NoSignal},  {EBUSY, K::NoSignal}};
  FakePlatform f;
  f.camera.add_node(FakePlatform::bridge());
  auto fd = std::move(*v4l2::Fd::open(f.camera, "/dev/v4l-subdev0", O_RDWR));
  for (auto [error, kind] : cases) {
    // An injected failure lasts for one query, which uses it up; the locked result after the loop
    // depends on none being left over.
    f.camera.fail("/dev/v4l-subdev0", "VIDIOC_QUERY_DV_TIMINGS", error);
    EXPECT_EQ(query_dv_timings(fd, CsiBridgeKind::Rk628).kind, kind) << error;
  }
  EXPECT_EQ(signal_reason_key(K::OutOfRange), "out_of_range");
  EXPECT_EQ(signal_kind_from_reason("no_sync"), K::NoSync);
  // "locked" is a state but not a reason for a missing signal, so it has no kind.
  EXPECT_EQ(signal_kind_from_reason("locked"), std::nullopt);
  auto locked = query_dv_timings(fd, CsiBridgeKind::Rk628);
  ASSERT_TRUE(locked.is_locked());
  EXPECT_EQ(debug_string(locked),
            "Locked(DvTimingsMode { width: 1920, height: 1080, pixelclock: 148500000, fps: "
            "Some(60.0) })");
}

TEST(DvTimings, Classification) {
  struct Case {
    const char* name;
    v4l2_dv_timings timings;
    CsiBridgeKind kind;
    bool locked;
  };
  auto typed = vga();
  // V4L2 defines type 0 for BT.656/1120 timings, so the width and height of a structure with
  // another type can't be relied on.
  typed.type = 1;
  auto tiny = fakes::make_dv_timings(64, 480, 1, 100, 600);
  // One step above the limit: a width of 64 is refused, while 65 in both directions is accepted.
  auto smallest = fakes::make_dv_timings(65, 65, 1000, 100, 100);
  // The clock must lie less than 50000 Hz from 25175000 to fit the pattern. 25225000 is exactly
  // 50000 away and counts as a real signal; 25125001 is 49999 away and does not. The same timings
  // on a Tc358743 are locked, so the rule applies per bridge kind.
  const Case cases[] = {
      {"type 1", typed, CsiBridgeKind::Tc358743, false},
      {"width 64", tiny, CsiBridgeKind::Tc358743, false},
      {"65x65", smallest, CsiBridgeKind::Tc358743, true},
      {"rk628 fingerprint", vga(), CsiBridgeKind::Rk628, false},
      {"fingerprint elsewhere", vga(), CsiBridgeKind::Tc358743, true},
      {"clock out of window", vga(25'225'000), CsiBridgeKind::Rk628, true},
      {"clock at the window edge", vga(25'125'001), CsiBridgeKind::Rk628, false},
      {"vic 0", vga(25'175'000, 0), CsiBridgeKind::Rk628, true},
      {"flag clear", vga(25'175'000, 1, 0), CsiBridgeKind::Rk628, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_dv_timings(c.timings, c.kind).is_locked(), c.locked) << c.name;

  auto mode = *classify_dv_timings(vga(), CsiBridgeKind::Unknown).mode;
  EXPECT_NEAR(*mode.fps, 59.94, 0.001);
  auto no_clock = fakes::make_dv_timings(1920, 1080, 0, 2200, 1125);
  auto status = classify_dv_timings(no_clock, CsiBridgeKind::Unknown);
  EXPECT_TRUE(status.is_locked());
  // Without a pixel clock there is no rate to compute, but the size is known, so the signal stays
  // locked with an empty fps.
  EXPECT_FALSE(status.mode->fps);
}

TEST(DvTimings, VideoNodeReadingAndReceiverTest) {
  FakePlatform f;
  auto node = FakePlatform::uvc();
  // Makes live detection fail while stored timings are set below; reading still succeeds, so it
  // uses the stored ones.
  node.dv_errno = ENOLINK;
  auto interlaced = fakes::make_dv_timings(1920, 540, 74'250'000, 2200, 562);
  interlaced.bt.interlaced = 1;
  interlaced.bt.il_vfrontporch = 2, interlaced.bt.il_vsync = 5, interlaced.bt.il_vbackporch = 16;
  node.g_dv_timings = interlaced;
  f.camera.add_node(node);
  auto fd = std::move(*v4l2::Fd::open(f.camera, "/dev/video0", O_RDWR));
  auto mode = read_dv_timings(fd);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->height, 540u);
  // 562 lines plus the 23 interlace lines.
  EXPECT_NEAR(*mode->fps, 74'250'000.0 / 2200 / 585, 1e-9);
  // Classification leaves the interlace lines out: 74250000 / (2200 * 562) is about 60.05, against
  // about 57.69 from the video node with 585 lines. The two functions differ here, so their rates
  // can't be compared directly for interlaced input.
  EXPECT_NEAR(*classify_dv_timings(interlaced, CsiBridgeKind::Unknown).mode->fps,
              74'250'000.0 / 2200 / 562, 1e-9);
  EXPECT_EQ(debug_string(std::optional<VideoNodeMode>{{1920, 1080, 60.0}}),
            "Some((1920, 1080, Some(60.0)))");

  // Either argument may carry the name, in upper or lower case, but it has to match as a whole.
  EXPECT_TRUE(is_rk_hdmirx("RK_HDMIRX", ""));
  EXPECT_TRUE(is_rk_hdmirx("other", "rk_hdmirx"));
  EXPECT_FALSE(is_rk_hdmirx("rk_hdmirx2", "card"));
}

TEST(DvTimings, ThreadedProbeAbandonsAHungDriver) {
  FakePlatform f;
  f.camera.add_node(FakePlatform::bridge("/dev/v4l-subdev0"));
  f.camera.add_node(FakePlatform::bridge("/dev/v4l-subdev1"));
  auto first = std::move(*v4l2::Fd::open(f.camera, "/dev/v4l-subdev0", O_RDWR));
  auto second = std::move(*v4l2::Fd::open(f.camera, "/dev/v4l-subdev1", O_RDWR));

  auto status =
      probe_dv_timings_threaded(first, CsiBridgeKind::Rk628, std::chrono::milliseconds(200));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->is_locked());

  f.camera.hang("/dev/v4l-subdev0", "VIDIOC_QUERY_DV_TIMINGS");
  // An empty result means that no answer came within the limit, which is different from a status
  // saying there is no signal.
  EXPECT_FALSE(
      probe_dv_timings_threaded(first, CsiBridgeKind::Rk628, std::chrono::milliseconds(200)));
  first.reset();  // the caller may close its own descriptor while the worker is blocked
  // A later probe is independent of the blocked worker.
  status = probe_dv_timings_threaded(second, CsiBridgeKind::Rk628, std::chrono::milliseconds(200));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->is_locked());

  // If the descriptor can't be duplicated, there is nothing for a worker to use, and the probe
  // gives an empty result as well.
  f.camera.fail("/dev/v4l-subdev1", "dup", EMFILE);
  EXPECT_FALSE(
      probe_dv_timings_threaded(second, CsiBridgeKind::Rk628, std::chrono::milliseconds(200)));

  f.camera.release();
  // The first descriptor was reset above and the second is still held here, so one open descriptor
  // is the correct final count.
  EXPECT_TRUE(f.camera.wait_open_count(1));  // the abandoned worker closed its duplicate
}

}  // namespace
}  // namespace tessery::video
