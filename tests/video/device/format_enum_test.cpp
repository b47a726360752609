/*
 * Checks the description built for a video device: its formats, sizes, frame rates, capture card
 * flag, priority and signal state. Each test shapes a fake node, opens it read-only and enumerates
 * it. Plain devices report their own sizes, or their current mode if they list none that can be
 * used. Devices behind an HDMI bridge take their mode from the bridge's sub-device, which is found
 * through sysfs, and fall back to the video node's current format when there is no signal.
 */
#include "video/device/format_enum.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "sysfs_tree.hpp"
#include "video_fixture.hpp"

namespace tessery::video {
namespace {

using fakes::FakeFrameSize;
using testing::FakePlatform;
using testing::SysfsTree;

// Tests add nodes to the fake camera, and to the tree as well when sysfs has to lead to them, as
// with bridge sub-devices.
struct Enumerate : ::testing::Test {
  FakePlatform f;
  SysfsTree tree;
  Enumerate() {
    f.platform.dev_root = tree.dev;
    f.platform.sysfs_root = tree.sys;
  }
  // Opens and enumerates in one go, so an error from either step reaches the test in the same way.
  // The device is closed on return, which lets a test check for leftover descriptors.
  Result<VideoDeviceInfo> describe(const std::string& path = "/dev/video0") {
    auto device = open_video_device_readonly(path, f.platform);
    if (!device) return std::unexpected(device.error());
    return enumerate_device_formats(*device, f.platform);
  }
  // The sysfs name is what identifies the bridge: "rk628-csi 4-0050" is reported as kind "rk628".
  std::string add_bridge(fakes::FakeNodeConfig bridge, const char* sysfs_name = "rk628-csi 4-0050",
                         const std::string& node = "v4l-subdev0") {
    bridge.path = tree.node(node, sysfs_name);
    f.camera.add_node(bridge);
    return bridge.path;
  }
};

TEST_F(Enumerate, UvcDevice) {
  f.camera.add_node(FakePlatform::uvc());
  auto info = describe();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->driver, "uvcvideo");
  EXPECT_EQ(info->name, "Fake Camera");
  EXPECT_EQ(info->card, info->name);
  ASSERT_EQ(info->formats.size(), 3u);
  EXPECT_EQ(info->formats[0].format, PixelFormat::Mjpeg);
  EXPECT_EQ(info->formats[1].format, PixelFormat::Nv12);
  EXPECT_EQ(info->formats[2].format, PixelFormat::Yuyv);
  EXPECT_EQ(info->formats[2].description, "YUYV 4:2:2");
  ASSERT_EQ(info->formats[0].resolutions.size(), 3u);
  EXPECT_EQ(info->formats[0].resolutions[0], (ResolutionInfo{1920, 1080, {60.0, 30.0}}));
  EXPECT_TRUE(info->is_capture_card);
  EXPECT_EQ(info->priority, 1000u + 100u + 20u + 50u);
  EXPECT_TRUE(info->has_signal);
  EXPECT_FALSE(info->subdev || info->bridge_kind);
  // Describing a device must not set its format, since that would change the state of the device.
  EXPECT_FALSE(f.called("VIDIOC_S_FMT"));
}

TEST_F(Enumerate, FrameRatesAndSizesAreNormalised) {
  auto node = FakePlatform::uvc();
  node.card = "Webcam", node.driver = "webcam";
  // Intervals are seconds per frame as a fraction, so the rate is the inverse: 1/30 gives 30 and
  // 1001/30000 gives 29.97. 0/1 has no rate and is dropped.
  FakeFrameSize a{.width = 1280, .height = 720, .intervals = {{1, 30}, {1001, 30000}, {0, 1}}};
  // 1000/60001 is 60.001 frames per second, which rounds to 60.0 and merges with the first entry.
  FakeFrameSize b{.width = 1920, .height = 1080, .intervals = {{1, 60}, {1000, 60001}}};
  // Repeats a size already listed. The first entry wins, so 5 fps does not show up in the result
  // for 1280x720.
  FakeFrameSize dup{.width = 1280, .height = 720, .intervals = {{1, 5}}};
  FakeFrameSize range{.width = 640, .height = 480};
  // A range of intervals contributes just its two ends, 60 and 5, and no rates in between.
  range.interval_range = std::pair{fakes::FakeInterval{1, 60}, fakes::FakeInterval{1, 5}};
  node.formats = {{V4L2_PIX_FMT_MJPEG, "Motion-JPEG", {a, b, dup, range}},
                  {v4l2_fourcc('H', '2', '6', '4'), "H.264", {a}}};
  node.fourcc = V4L2_PIX_FMT_MJPEG;
  f.camera.add_node(node);
  auto info = describe();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->formats.size(), 1u);  // H.264 has no pixel format
  const auto& sizes = info->formats[0].resolutions;
  // Four entries become three sizes, ordered from the largest to the smallest whatever order the
  // driver used.
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], (ResolutionInfo{1920, 1080, {60.0}}));
  EXPECT_EQ(sizes[1], (ResolutionInfo{1280, 720, {30.0, 29.97}}));
  EXPECT_EQ(sizes[2], (ResolutionInfo{640, 480, {60.0, 5.0}}));
  // MJPEG at 1920x1080 makes it a capture card even without a keyword.
  EXPECT_TRUE(info->is_capture_card);
  // Zero, negative and NaN rates are removed. 29.999 and 30.004 both round to 30.00 at two
  // decimals and collapse into one entry, while 29.97 above stays apart from 30.
  EXPECT_EQ(normalize_fps_list({30.0, 0.0, -1.0, std::nan(""), 29.999, 30.004}),
            (std::vector<double>{30.0}));
}

TEST_F(Enumerate, CaptureCardRule) {
  auto node = FakePlatform::uvc();
  node.card = "Integrated Webcam", node.driver = "webcam";
  node.formats = {{V4L2_PIX_FMT_MJPEG,
                   "Motion-JPEG",
                   {{.width = 1280, .height = 720, .intervals = {{1, 30}}}}}};
  node.fourcc = V4L2_PIX_FMT_MJPEG;
  f.camera.add_node(node);
  auto info = describe();
  ASSERT_TRUE(info);
  // This node also lacks a keyword, but its largest MJPEG mode is 1280x720, so the 1920x1080 rule
  // from the previous test does not apply.
  EXPECT_FALSE(info->is_capture_card);
  // 109 against 1170 for the UVC device above, so the webcam ranks well below it.
  EXPECT_EQ(info->priority, 100u + 9u);
}

TEST_F(Enumerate, StepwiseSizesFallBackToTheCurrentMode) {
  auto node = FakePlatform::uvc();
  // A stepwise entry gives bounds and a step, not a list. It is not expanded, and its maximum of
  // 1920x1080 must not appear as a size.
  FakeFrameSize steps{.type = V4L2_FRMSIZE_TYPE_STEPWISE,
                      .width = 320,
                      .height = 240,
                      .max_width = 1920,
                      .max_height = 1080,
                      .step_width = 8,
                      .step_height = 8};
  node.formats = {{V4L2_PIX_FMT_YUYV, "YUYV", {steps}}, {V4L2_PIX_FMT_NV12, "NV12", {steps}}};
  node.width = 1280, node.height = 720;
  f.camera.add_node(node);
  auto info = describe();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->formats.size(), 2u);
  // Both formats get the node's current size, although only one of them can be the current format,
  // because this driver accepts the other when asked with TRY_FMT.
  for (const auto& format : info->formats)
    EXPECT_EQ(format.resolutions, (std::vector<ResolutionInfo>{{1280, 720, {30.0}}}));

  // A driver whose TRY_FMT keeps its current format: NV12 is refused and, not being the current
  // format, dropped.
  node.path = "/dev/video1";
  // The node was copied into the camera when it was added, so changing it here and adding it under
  // a new path leaves video0 alone.
  node.fmt_policy = fakes::FmtPolicy::keep_current;
  f.camera.add_node(node);
  info = describe("/dev/video1");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->formats.size(), 1u);
  EXPECT_EQ(info->formats[0].format, PixelFormat::Yuyv);

  // No size at all: the current format is still listed, with no sizes.
  node.path = "/dev/video2";
  node.formats = {{V4L2_PIX_FMT_YUYV, "YUYV", {}}, {V4L2_PIX_FMT_NV12, "NV12", {}}};
  // The size listing ends at once with ENOTTY, as from a driver that doesn't support the call, and
  // the current size of 0x0 gives the fallback nothing to work with.
  node.formats[0].sizes_end_errno = node.formats[1].sizes_end_errno = ENOTTY;
  node.width = node.height = 0;
  f.camera.add_node(node);
  info = describe("/dev/video2");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->formats.size(), 1u);
  EXPECT_TRUE(info->formats[0].resolutions.empty());
}

TEST_F(Enumerate, Failures) {
  auto node = FakePlatform::uvc();
  // Streaming alone is not enough; without a capture capability the device is refused after it has
  // been opened.
  node.capabilities = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  f.camera.add_node(node);
  EXPECT_EQ(describe().error().message(), "Video error: Device does not expose a capture queue");
  // The fault hits the capability query, so the open still succeeds and the text names the later
  // step. The missing path below fails at the open itself.
  f.camera.fail("/dev/video0", "VIDIOC_QUERYCAP", EIO);
  EXPECT_EQ(describe().error().message(),
            "Video error: Failed to query capabilities: ioctl error: EIO: I/O error");
  EXPECT_EQ(open_video_device_readonly("/dev/missing", f.platform).error().message(),
            "Video error: Failed to open device /dev/missing: No such file or directory");
}

TEST_F(Enumerate, BridgeDeviceTakesTheHdmiMode) {
  f.camera.add_node(FakePlatform::rkcif());
  add_bridge(FakePlatform::bridge());
  auto info = describe();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->has_signal);
  EXPECT_EQ(info->subdev, (tree.dev / "v4l-subdev0").string());
  EXPECT_EQ(info->bridge_kind, "rk628");
  ASSERT_EQ(info->formats.size(), 2u);
  EXPECT_EQ(info->formats[0].format, PixelFormat::Nv12);
  // The bridge describes one incoming signal, so both formats carry that single mode.
  for (const auto& format : info->formats)
    EXPECT_EQ(format.resolutions, (std::vector<ResolutionInfo>{{1920, 1080, {60.0}}}));
  EXPECT_EQ(f.camera.open_count(), 0);  // the sub-device was closed again
}

TEST_F(Enumerate, BridgeWithoutSignal) {
  auto video = FakePlatform::rkcif();
  video.width = 1280, video.height = 720;
  f.camera.add_node(video);
  auto bridge = FakePlatform::bridge();
  bridge.dv_timings.reset();
  // With no timings and ENOLINK from the query, the bridge reports a missing cable. The device is
  // still described, without a signal.
  bridge.dv_errno = ENOLINK;
  add_bridge(bridge);
  auto info = describe();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_signal);
  // The mode comes from the video node's current format.
  EXPECT_EQ(info->formats[0].resolutions, (std::vector<ResolutionInfo>{{1280, 720, {30.0}}}));

  // The sub-device is still found through sysfs, so its path and kind stay in the result even when
  // it can't be opened; only the signal is reported as missing.
  f.camera.fail(info->subdev.value(), "open", EACCES);
  info = describe();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->subdev && info->bridge_kind);
  EXPECT_FALSE(info->has_signal);
}

TEST_F(Enumerate, BridgeWithNoModeAtAll) {
  auto video = FakePlatform::rkcif();
  video.width = 0, video.height = 0;
  f.camera.add_node(video);
  auto info = describe();  // no sub-device in the tree
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_signal);
  // Both formats are kept with empty size lists. A plain device in the same position, as in the
  // stepwise test, keeps only its current format.
  ASSERT_EQ(info->formats.size(), 2u);
  EXPECT_TRUE(info->formats[0].resolutions.empty());
}

TEST_F(Enumerate, HdmiReceiverVideoNodeSignal) {
  for (auto [w, signal] : {std::pair{64u, false}, {1920u, true}}) {
    // A new platform for each pass, because both passes use the path /dev/video0 with different
    // timings.
    FakePlatform fresh;
    fresh.platform.sysfs_root = tree.sys;
    auto node = FakePlatform::uvc();
    // With this driver the video node itself is asked for timings, and no sub-device is involved.
    // A width of 64 is too small to count as a signal, so the first pass expects none.
    node.driver = "rk_hdmirx";
    node.dv_timings = fakes::make_dv_timings(w, 1080, 148'500'000, 2200, 1125);
    fresh.camera.add_node(node);
    auto device = open_video_device_readonly("/dev/video0", fresh.platform);
    auto info = enumerate_device_formats(*device, fresh.platform);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->has_signal, signal) << w;
  }
}

TEST_F(Enumerate, FirstOfSeveralBridgesIsTaken) {
  f.camera.add_node(FakePlatform::rkcif());
  auto a = add_bridge(FakePlatform::bridge(), "rk628-csi 4-0050", "v4l-subdev0");
  auto b = add_bridge(FakePlatform::bridge(), "tc358743 2-000f", "v4l-subdev1");
  // A camera sensor is not a bridge and must not be chosen. It exists only in the tree, since
  // nothing should need to open it.
  tree.node("v4l-subdev2", "ov5647 camera");
  auto info = describe();
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->subdev);
  // Either bridge will do, because the order in which a directory is read is not fixed. The kind,
  // however, has to belong to the path that was chosen.
  EXPECT_TRUE(*info->subdev == a || *info->subdev == b);
  EXPECT_EQ(info->bridge_kind, *info->subdev == a ? "rk628" : "tc358743");
}

}  // namespace
}  // namespace tessery::video
