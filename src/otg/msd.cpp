#include "otg/msd.hpp"

#include "otg/configfs.hpp"
#include "utils/log.hpp"

#include <thread>

namespace tessery::otg {
namespace fs = std::filesystem;
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::otg::msd");
  return *logger;
}

void pause(const LunTimings& timings, int ms) {
  auto d = std::chrono::milliseconds(static_cast<long>(ms * timings.scale));
  if (timings.sleep) timings.sleep(d);
  else std::this_thread::sleep_for(d);
}

const char* flag(bool on) { return on ? "1" : "0"; }

}  // namespace

Result<void> configure_lun(std::string_view function, const fs::path& gadget, std::uint8_t lun,
                           const MsdLunConfig& config, const LunTimings& timings) {
  auto dir = configfs_function_path(function, gadget, lun);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    auto made = create_configfs_dir(dir);
    if (!made) return made;
  }
  struct Attr {
    const char* name;
    bool wanted;
  };
  const Attr attrs[] = {{"cdrom", config.cdrom}, {"ro", config.ro}, {"removable", config.removable},
                        {"nofua", config.nofua}};
  std::string current[4];
  for (int i = 0; i < 4; ++i) current[i] = read_configfs_attr(dir, attrs[i].name);

  if (fs::exists(dir / "forced_eject", ec)) {
    log().debug("Using forced_eject to clear LUN {}", lun);
    (void)timings.write_attr(dir / "forced_eject", "1");
  } else {
    (void)timings.write_attr(dir / "file", "");
  }
  pause(timings, 200);

  bool cdrom_changed = false;
  for (int i = 0; i < 4; ++i) {
    std::string wanted = flag(attrs[i].wanted);
    if (current[i] == wanted) continue;
    log().debug("Updating LUN {} {}: {} -> {}", lun, attrs[i].name, current[i], wanted);
    auto written = timings.write_attr(dir / attrs[i].name, wanted);
    if (!written) return written;
    if (i == 0) cdrom_changed = true;
  }
  if (cdrom_changed) {
    log().debug("CDROM mode changed, brief yield for USB host");
    pause(timings, 50);
  }

  if (config.file.empty()) return {};
  if (!fs::exists(config.file, ec)) {
    log().warn("LUN {} file does not exist: {}", lun, config.file.string());
    return {};
  }
  for (int attempt = 1;; ++attempt) {
    auto written = timings.write_attr(dir / "file", config.file.string());
    if (written) {
      log().info("LUN {} configured with file: {} (cdrom={}, ro={})", lun, config.file.string(),
                 config.cdrom, config.ro);
      pause(timings, 200);
      return {};
    }
    auto text = written.error().message();
    bool busy = text.find("Device or resource busy") != std::string::npos ||
                text.find("os error 16") != std::string::npos;
    if (!busy || attempt == 5) return written;
    log().warn("LUN {} file write busy, retrying (attempt {}/5)", lun, attempt);
    pause(timings, 50 << (attempt - 1));
  }
}

}  // namespace tessery::otg
