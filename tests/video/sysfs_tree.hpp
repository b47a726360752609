#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tessery::video::testing {

/// A temporary /dev and /sys/class/video4linux pair.
struct SysfsTree {
  std::filesystem::path root;
  std::filesystem::path dev;
  std::filesystem::path sys;

  SysfsTree() {
    char tmpl[] = "/tmp/tessery-video-XXXXXX";
    root = ::mkdtemp(tmpl);
    dev = root / "dev";
    sys = root / "sys";
    std::filesystem::create_directories(dev);
    std::filesystem::create_directories(sys);
  }
  ~SysfsTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  /// A /dev entry and, unless `sysfs_name` is null, its class entry with "name" and uevent.
  std::string node(const std::string& name, const char* sysfs_name,
                   const std::string& driver = {}) {
    std::ofstream(dev / name).put('\n');
    if (sysfs_name) {
      std::filesystem::create_directories(sys / name / "device");
      std::ofstream(sys / name / "name") << sysfs_name << "\n";
      if (!driver.empty())
        std::ofstream(sys / name / "device" / "uevent") << "MAJOR=81\nDRIVER=" << driver << "\n";
    }
    return (dev / name).string();
  }
};

}  // namespace tessery::video::testing
