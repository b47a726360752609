#pragma once

#include <linux/videodev2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/fake_camera.hpp"
#include "video/platform.hpp"

namespace tessery::video::testing {

/// A fake camera behind the raw seam and a platform that points at it with short deadlines.
struct FakePlatform {
  fakes::FakeCamera camera;
  VideoPlatform platform;

  FakePlatform() {
    platform.raw = &camera;
    platform.probe_timeout = std::chrono::milliseconds(300);
    platform.dv_probe_timeout = std::chrono::milliseconds(200);
    platform.capture_timeout = std::chrono::milliseconds(100);
  }

  static fakes::FakeNodeConfig uvc(std::string path = "/dev/video0") {
    fakes::FakeNodeConfig c;
    c.path = std::move(path);
    c.formats = fakes::uvc_formats();
    c.fourcc = V4L2_PIX_FMT_YUYV;
    return c;
  }

  /// A Rockchip camera interface node fed by a bridge sub-device.
  static fakes::FakeNodeConfig rkcif(std::string path = "/dev/video0") {
    fakes::FakeNodeConfig c;
    c.path = std::move(path);
    c.driver = "rkcif";
    c.card = "rkcif-mipi-lvds";
    c.bus_info = "platform:rkcif-mipi-lvds";
    c.multiplanar = true;
    c.formats = {{V4L2_PIX_FMT_NV12, "Y/CbCr 4:2:0", {}},
                 {V4L2_PIX_FMT_BGR24, "24-bit BGR 8-8-8", {}}};
    c.fourcc = V4L2_PIX_FMT_NV12;
    return c;
  }

  static fakes::FakeNodeConfig bridge(std::string path = "/dev/v4l-subdev0") {
    fakes::FakeNodeConfig c;
    c.path = std::move(path);
    c.subdev = true;
    c.driver = "rk628";
    c.dv_timings = fakes::make_dv_timings(1920, 1080, 148'500'000, 2200, 1125);
    return c;
  }

  std::vector<std::string> call_names(const std::string& path = {}) const {
    std::vector<std::string> out;
    for (const auto& c : camera.calls())
      if (path.empty() || c.path == path) out.push_back(c.name);
    return out;
  }
  bool called(const std::string& name, const std::string& path = {}) const {
    auto names = call_names(path);
    return std::ranges::find(names, name) != names.end();
  }
};

}  // namespace tessery::video::testing
