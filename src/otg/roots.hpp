#pragma once

#include <filesystem>
#include <string>

namespace tessery::otg {

/// Where the gadget code finds the platform; tests point every root at a temporary tree.
struct OtgRoots {
  std::filesystem::path configfs = "/sys/kernel/config/usb_gadget";
  std::filesystem::path config_mount = "/sys/kernel/config";  // as listed in /proc/mounts
  std::filesystem::path udc_class = "/sys/class/udc";
  std::filesystem::path dev = "/dev";
  std::filesystem::path sys_module = "/sys/module";
  std::filesystem::path proc_mounts = "/proc/mounts";
  std::filesystem::path modules_builtin;  // empty: /lib/modules/<kernel release>/modules.builtin
  std::string modprobe = "modprobe";      // looked up on PATH
};

}  // namespace tessery::otg
