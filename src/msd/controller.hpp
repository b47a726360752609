#pragma once

#include "error.hpp"
#include "msd/download.hpp"
#include "msd/image.hpp"
#include "msd/nbd.hpp"
#include "otg/msd.hpp"
#include "utils/asio.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/rwlock.hpp"
#include "utils/semaphore.hpp"
#include "utils/throttle.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessery {
class EventBus;
}
namespace tessery::otg {
class OtgService;
}

namespace tessery::msd {

enum class MsdMode : std::uint8_t { none, image, drive, nbd };
std::string_view msd_mode_name(MsdMode mode);

/// The Ventoy drive file as the status shows it.
struct DriveInfo {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  bool initialized = false;
};

struct MsdState {
  bool available = false;
  MsdMode mode = MsdMode::none;
  bool connected = false;
  std::optional<ImageInfo> current_image;
  std::optional<DriveInfo> drive_info;
  /// The unit's medium is presented read-only (false with no medium).
  bool read_only = false;
};

/// {"available","mode","connected","current_image","drive_info"}.
std::string msd_state_json(const MsdState& state);

/// The last failure of the virtual media, its count and the recovery.
class MsdHealthMonitor {
 public:
  void report_error(const std::string& reason, const std::string& code);
  void report_recovered();
  bool healthy() const;
  std::optional<std::string> last_error() const;
  std::uint64_t error_count() const { return error_count_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> error_;  // reason, code
  std::optional<std::string> last_code_;
  utils::LogThrottler throttler_{std::chrono::seconds(5)};
  std::atomic<std::uint64_t> error_count_{0};
};

/// URL downloads that transfer at the same time; later ones wait for a turn.
inline constexpr std::size_t kMaxRunningDownloads = 4;

/// The virtual-media service: decides what the gadget's mass-storage unit (LUN 0) presents.
/// Every connect and disconnect runs under one operation lock; the state is read under a short
/// lock of its own, so readers never wait for a LUN update.
class MsdController : public std::enable_shared_from_this<MsdController> {
 public:
  MsdController(std::shared_ptr<otg::OtgService> otg, const std::filesystem::path& msd_dir,
                utils::BlockingPool& blocking, otg::LunTimings timings = {});

  asio::awaitable<Result<void>> init();
  void set_event_bus(std::shared_ptr<EventBus> events);
  std::shared_ptr<EventBus> event_bus() const;

  asio::awaitable<Result<void>> connect_image(ImageInfo image, bool cdrom, bool read_only);
  asio::awaitable<Result<void>> connect_drive();
  /// Prepares an NBD session; the bridge then feeds and attaches its device.
  asio::awaitable<Result<NbdSessionInfo>> connect_nbd(std::uint64_t file_size, bool cdrom);
  asio::awaitable<Result<void>> disconnect();
  asio::awaitable<Result<void>> apply_lun(otg::MsdLunConfig config);
  asio::awaitable<void> shutdown();
  asio::awaitable<Result<std::filesystem::path>> otg_gadget_path();

  MsdState state() const;
  /// The drive's figures, refreshed by the drive API after each change.
  void set_drive_info(std::optional<DriveInfo> info);
  MsdHealthMonitor& monitor() { return monitor_; }
  const std::shared_ptr<NbdManager>& nbd() const { return nbd_; }

  const std::filesystem::path& images_path() const { return images_path_; }
  const std::filesystem::path& ventoy_dir() const { return ventoy_dir_; }
  const std::filesystem::path& drive_path() const { return drive_path_; }

  /// Enters a new URL download in the table of downloads in progress and gives its id and token.
  std::pair<std::string, std::shared_ptr<DownloadToken>> add_download();
  /// Takes the download out of the table and stops it; false when it is not there.
  bool cancel_download(const std::string& id);
  /// The transfer of a download entered by `add_download`, run to its end with its events.
  asio::awaitable<void> run_download(std::string id, std::shared_ptr<DownloadToken> token,
                                     std::string url, std::optional<std::string> filename,
                                     std::string display_name);

 private:
  Result<void> guard_locked();
  void after_success();

  // given
  std::shared_ptr<otg::OtgService> otg_;
  utils::BlockingPool& blocking_;
  const otg::LunTimings timings_;
  const std::filesystem::path images_path_;
  const std::filesystem::path ventoy_dir_;
  const std::filesystem::path drive_path_;
  // owned
  utils::AsyncMutex operation_lock_;
  mutable std::mutex state_mutex_;
  MsdState state_;
  std::optional<std::string> function_;  // the gadget's mass-storage function
  std::shared_ptr<EventBus> events_;
  MsdHealthMonitor monitor_;
  std::shared_ptr<NbdManager> nbd_;
  std::mutex downloads_mutex_;
  std::map<std::string, std::shared_ptr<DownloadToken>> downloads_;
  utils::AsyncSemaphore download_permits_{kMaxRunningDownloads};
};

/// The application's slot for the optional controller: absent while MSD is disabled or failed
/// to start. Mutating handlers hold it for writing, readers for reading.
struct MsdSlot {
  utils::AsyncRwLock<std::shared_ptr<MsdController>> lock;
};

/// Start-up's virtual-media step: the Ventoy resources from `resource_dir`, then the controller
/// when MSD is enabled. The slot is always made; it stays empty when MSD is off or its controller
/// failed to start.
asio::awaitable<std::shared_ptr<MsdSlot>> start_msd(utils::BlockingPool& blocking,
                                                    std::shared_ptr<otg::OtgService> otg,
                                                    bool enabled, std::filesystem::path msd_dir,
                                                    std::filesystem::path resource_dir,
                                                    std::shared_ptr<EventBus> events);
/// Shutdown's step: disconnects whatever is attached.
asio::awaitable<void> stop_msd(std::shared_ptr<MsdSlot> slot);

/// A copy of the controller's state; the initial state without a controller.
MsdState get_msd_state(const MsdController* controller);

}  // namespace tessery::msd
