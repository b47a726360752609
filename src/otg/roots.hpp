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
  std::filesystem::path sys_block = "/sys/block";  // block devices (the NBD sizes)
  std::filesystem::path modules_builtin;  // empty: /lib/modules/<kernel release>/modules.builtin
  std::string modprobe = "modprobe";      // looked up on PATH

  /// Every root moved under `prefix` (prefix/sys/..., prefix/dev, prefix/proc/mounts), as an
  /// end-to-end test lays out its temporary tree.
  static OtgRoots under(const std::filesystem::path& prefix) {
    OtgRoots r;
    auto rebase = [&](const std::filesystem::path& p) { return prefix / p.relative_path(); };
    r.configfs = rebase(r.configfs);
    r.config_mount = rebase(r.config_mount);
    r.udc_class = rebase(r.udc_class);
    r.dev = rebase(r.dev);
    r.sys_module = rebase(r.sys_module);
    r.proc_mounts = rebase(r.proc_mounts);
    r.sys_block = rebase(r.sys_block);
    r.modules_builtin = prefix / "lib" / "modules.builtin";
    return r;
  }
};

}  // namespace tessery::otg
