#pragma once

#include <chrono>
#include <filesystem>

namespace v4l2 {
class Raw;
}

namespace tessery::video {

/// Where the video side meets the system: the raw V4L2 back-end, the device and sysfs roots and
/// the deadlines. The defaults are the real ones; tests point them at a fake camera and a
/// temporary tree, with short deadlines.
struct VideoPlatform {
  v4l2::Raw* raw = nullptr;  // nullptr: the system calls
  std::filesystem::path dev_root = "/dev";
  std::filesystem::path sysfs_root = "/sys/class/video4linux";
  std::chrono::milliseconds probe_timeout{10'000};
  std::chrono::milliseconds dv_probe_timeout{3'000};
  std::chrono::milliseconds capture_timeout{2'000};

  v4l2::Raw& backend() const;
};

const VideoPlatform& default_video_platform();

}  // namespace tessery::video
