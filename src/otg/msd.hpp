#pragma once

#include "error.hpp"
#include "otg/configfs.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tessery::otg {

/// What one logical unit of the mass-storage function presents; an empty `file` is no medium.
struct MsdLunConfig {
  std::filesystem::path file;
  bool cdrom = false;
  bool ro = false;
  bool removable = true;
  bool nofua = true;
  friend bool operator==(const MsdLunConfig&, const MsdLunConfig&) = default;
};

/// The pauses that give the USB host time to see a medium go and come; tests shorten them.
struct LunTimings {
  std::function<void(std::chrono::milliseconds)> sleep;
  /// Scales every pause: 1 on the device.
  double scale = 1.0;
  /// Writes one attribute. Tests replace it to stage the kernel's refusals (a busy "file"),
  /// which a tree of plain files never gives.
  std::function<Result<void>(const std::filesystem::path&, std::string_view)> write_attr =
      write_configfs_attr;
};

/// Ejects the present medium, sets the unit's mode attributes and loads `config.file`, retrying
/// a busy "file" write up to five times. Blocks (sleeps included): run it on the blocking pool.
Result<void> configure_lun(std::string_view function, const std::filesystem::path& gadget,
                           std::uint8_t lun, const MsdLunConfig& config,
                           const LunTimings& timings = {});

}  // namespace tessery::otg
