/*
 * Runs device enumeration against a temporary device and sysfs tree combined with a fake camera
 * driver, then checks which nodes were opened, which were listed and in what order. The two
 * answers differ on purpose: sysfs data rules nodes out before they are opened, and the
 * capabilities read after opening rule out more. Later tests cover a driver that never answers and
 * a device that returns under another node name, and the last one checks the matching rules on
 * plain data without the fixture.
 */
#include "video/device/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "sysfs_tree.hpp"
#include "video_fixture.hpp"

namespace tessery::video {
namespace {

using testing::FakePlatform;
using testing::SysfsTree;

struct Discover : ::testing::Test {
  FakePlatform f;
  SysfsTree tree;
  // Both roots point into the temporary tree, so the results don't depend on the devices of the
  // machine running the tests.
  Discover() {
    f.platform.dev_root = tree.dev;
    f.platform.sysfs_root = tree.sys;
  }
  // A node has to exist twice: as an entry in the tree, where enumeration finds it, and in the
  // fake camera, which answers the open and the ioctls. The path from the tree ties the two
  // together and is returned for later fault injection.
  std::string add(const std::string& node, const char* sysfs_name, const std::string& driver,
                  fakes::FakeNodeConfig config = FakePlatform::uvc()) {
    config.path = tree.node(node, sysfs_name, driver);
    f.camera.add_node(config);
    return config.path;
  }
  // Sorted, so that comparisons do not depend on the order in which the nodes were opened.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& c : f.camera.calls())
      if (c.name == "open") out.push_back(std::filesystem::path(c.path).filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps the order of the enumeration, unlike opened(), because the ranking test relies on it.
  std::vector<std::string> listed() {
    auto devices = enumerate_video_devices(f.platform);
    EXPECT_TRUE(devices) << devices.error().message();
    std::vector<std::string> out;
    for (const auto& d : *devices) out.push_back(std::filesystem::path(d.path).filename().string());
    return out;
  }
};

TEST_F(Discover, UsbStickWithItsMetadataNode) {
  add("video0", "USB Video: USB Video", "uvcvideo");
  auto meta = FakePlatform::uvc();
  meta.capabilities = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  add("video1", "USB Video: USB Video", "uvcvideo", meta);
  EXPECT_EQ(listed(), (std::vector<std::string>{"video0"}));
  // The metadata node looks like its sibling in sysfs, so it has to be opened before its
  // capabilities can rule it out.
  EXPECT_EQ(opened(), (std::vector<std::string>{"video0", "video1"}));
  EXPECT_EQ(f.camera.open_count(), 0);
}

TEST_F(Discover, SysfsFilter) {
  add("video0", "HDMI capture", "uvcvideo");
  add("video-enc0", "encoder", "");
  tree.node("video3", nullptr);  // no class entry
  add("video4", "rkisp-statistics", "rkisp");
  add("video5", "rkisp-statistics", "rkcif");
  add("video6", "hdmi-out", "hantro-vpu");
  add("video8", "some-encoder", "");
  add("video9", "plain camera", "");
  listed();
  // "rkisp-statistics" is skipped under rkisp but opened under rkcif, so the name alone does not
  // decide. For video8 and video9 the driver is empty, and there the word "encoder" in the name
  // makes the difference.
  EXPECT_EQ(opened(), (std::vector<std::string>{"video0", "video5", "video9"}));
}

TEST_F(Discover, CameraInterfaceNodesAreProbedOnce) {
  for (auto n : {"video11", "video2", "video7"})
    add(n, "rkcif-mipi", "rkcif", FakePlatform::rkcif());
  add("video20", "HDMI capture", "uvcvideo");
  f.camera.clear_calls();
  auto devices = enumerate_video_devices(f.platform);
  ASSERT_TRUE(devices);
  // Of the three rkcif nodes, only the one with the lowest number is opened. They were added as
  // 11, 2, 7, and as text "video11" comes before "video2", so neither insertion order nor string
  // order would give this result.
  EXPECT_EQ(opened(), (std::vector<std::string>{"video2", "video20"}));
  EXPECT_EQ(video_node_index("/dev/video+7"), 7u);
  // A name without a usable number yields the largest 32-bit value, which compares above real node
  // numbers.
  EXPECT_EQ(video_node_index("/dev/videoX"), 4294967295u);
  EXPECT_EQ(video_node_index("/dev/video"), 4294967295u);
}

TEST_F(Discover, RankingAndDuplicates) {
  add("video2", "cam", "uvcvideo");
  add("video10", "cam", "uvcvideo");
  auto small = FakePlatform::uvc();
  small.formats = {
      {V4L2_PIX_FMT_YUYV, "YUYV", {{.width = 640, .height = 480, .intervals = {{1, 30}}}}}};
  add("video1", "cam", "uvcvideo", small);
  // Equal scores sort by path, component bytes: "video10" before "video2".
  EXPECT_EQ(listed(), (std::vector<std::string>{"video10", "video2", "video1"}));
}

TEST_F(Discover, EmptyAndMissingDirectories) {
  EXPECT_TRUE(listed().empty());
  f.platform.dev_root = tree.root / "nowhere";
  auto r = enumerate_video_devices(f.platform);
  ASSERT_FALSE(r);
  // The text says /dev although another root was set: the message does not contain the actual
  // directory.
  EXPECT_EQ(r.error().message(), "Video error: Failed to read /dev: No such file or directory");
  // The name listing, in contrast, turns a missing directory into an empty list.
  EXPECT_EQ(list_video_node_names(tree.root / "nowhere"), std::vector<std::string>{});
}

TEST_F(Discover, HungDriverIsDroppedAndNotProbedAgain) {
  auto stuck = add("video0", "HDMI capture", "uvcvideo");
  add("video1", "HDMI capture", "uvcvideo");
  f.camera.hang(stuck, "VIDIOC_QUERYCAP");
  EXPECT_EQ(listed(), (std::vector<std::string>{"video1"}));
  // Makes sure a probe really is stuck in the driver before the second enumeration starts;
  // otherwise the check below could pass for the wrong reason.
  ASSERT_TRUE(f.camera.wait_hung(1));
  f.camera.clear_calls();
  EXPECT_EQ(listed(), (std::vector<std::string>{"video1"}));
  // The stuck node was not opened a second time: one thread and one descriptor at most.
  EXPECT_EQ(opened(), (std::vector<std::string>{"video1"}));
  f.camera.release();
  // Waits until the stuck probe has closed its descriptor. The node may become eligible slightly
  // later than that, hence the retries below, up to 100 of them 10 ms apart.
  ASSERT_TRUE(f.camera.wait_open_count(0));
  // Once the driver has let go, the node is probed (and found) again.
  for (int i = 0; i < 100 && listed().size() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listed(), (std::vector<std::string>{"video0", "video1"}));
}

TEST_F(Discover, LostDeviceIsFoundAgainUnderAnotherNode) {
  auto stick = FakePlatform::uvc();
  stick.bus_info = "usb-xhci-hcd.0-1";
  auto first = add("video0", "USB capture", "uvcvideo", stick);
  add("video4", "USB capture", "uvcvideo");  // another stick on another bus
  auto before = enumerate_video_devices(f.platform);
  ASSERT_TRUE(before);
  // The identity has to be taken while the device is still listed; after the unplug, its path
  // leads nowhere.
  auto identity = VideoDeviceIdentity::of(*find_matching_device(*before, {.path = first}));

  // Unplugged and back as video2.
  f.camera.unplug(first);
  // The fake camera and the tree are separate, so the entry has to be removed from the tree as
  // well.
  std::filesystem::remove(first);
  add("video2", "USB capture", "uvcvideo", stick);
  auto after = enumerate_video_devices(f.platform);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);
  // The old path no longer exists, so the bus info decides; video4 has the same driver but sits on
  // another bus.
  EXPECT_EQ(find_matching_device(*after, identity)->path, (tree.dev / "video2").string());
}

TEST(FindMatchingDevice, Rules) {
  auto device = [](std::string path, std::string bus, std::string driver, std::string card,
                   bool capture) {
    VideoDeviceInfo d;
    d.path = std::move(path), d.bus_info = std::move(bus), d.driver = std::move(driver);
    d.card = d.name = std::move(card);
    d.is_capture_card = capture;
    return d;
  };
  std::vector<VideoDeviceInfo> list = {device("/dev/video0", "usb-1", "uvcvideo", "A", false),
                                       device("/dev/video2", "usb-2", "uvcvideo", "B", true),
                                       device("/dev/video4", "usb-3", "other", "C", true)};
  struct Case {
    VideoDeviceIdentity id;
    const char* expected;
  };
  // The first row matches by path despite the doubled and trailing slashes. The others use a path
  // that is not in the list, so weaker hints decide: bus, then driver with card or name, then the
  // capture flag. Driver "uvcvideo" alone would fit two devices, and card "B" settles it. A blank
  // bus string counts as no hint and leaves the first device of the list.
  const Case cases[] = {
      {{.path = "/dev//video2/"}, "/dev/video2"},
      {{.path = "/dev/video9", .bus_info = "usb-3"}, "/dev/video4"},
      {{.path = "/dev/video9", .driver = "uvcvideo", .card = "B"}, "/dev/video2"},
      {{.path = "/dev/video9", .name = "C", .driver = "other"}, "/dev/video4"},
      {{.path = "/dev/video9", .is_capture_card = true}, "/dev/video2"},
      {{.path = "/dev/video9", .bus_info = "  "}, "/dev/video0"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_matching_device(list, c.id)->path, c.expected);
  EXPECT_FALSE(find_matching_device({}, {.path = "/dev/video0"}));
  EXPECT_EQ(VideoDeviceIdentity::of(list[1]).bus_info, "usb-2");

  // The value is lowercased and loses its carriage return. The key must match in full and in case,
  // so neither DRIVERX nor "driver" is taken for DRIVER.
  EXPECT_EQ(read_uevent_value("MAJOR=81\r\nDRIVER=UVCVideo\r\n", "DRIVER"), "uvcvideo");
  EXPECT_EQ(read_uevent_value("DRIVERX=a\nDRIVER=b", "DRIVER"), "b");
  EXPECT_EQ(read_uevent_value("driver=a", "DRIVER"), std::nullopt);
}

}  // namespace
}  // namespace tessery::video
