#pragma once

#include "error.hpp"
#include "update/http_client.hpp"
#include "update/manifest.hpp"
#include "utils/asio.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/semaphore.hpp"
#include "utils/task_group.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessery::update {

enum class UpgradePhase : std::uint8_t {
  idle,
  checking,
  downloading,
  verifying,
  installing,
  restarting,
  success,
  failed,
};
std::string_view phase_name(UpgradePhase phase);

struct UpgradeStatus {
  bool success = true;
  UpgradePhase phase = UpgradePhase::idle;
  std::uint8_t progress = 0;
  std::string current_version;
  std::optional<std::string> target_version;
  std::optional<std::string> message;
  std::optional<std::string> last_error;
};
/// Members in order; absent ones left out.
std::string upgrade_status_json(const UpgradeStatus& status);

/// Exactly one of the two is expected.
struct UpgradeRequest {
  std::optional<UpdateChannel> channel;
  std::optional<std::string> target_version;
};

struct Manifests {
  ChannelsManifest channels;
  ReleasesManifest releases;
};

struct UpdateOverview {
  std::string current_version;
  UpdateChannel channel = UpdateChannel::stable;
  std::string latest_version;
  bool upgrade_available = false;
  std::vector<ReleaseNote> notes_between;
  /// False when no update server is set: then nothing was asked of anyone, and the answer says so.
  bool server_configured = true;
};
std::string update_overview_json(const UpdateOverview& overview);

/// Asks the application core to re-execute `exe`; the error text when no one listens.
using RestartRequester = std::function<std::expected<void, std::string>(std::filesystem::path exe)>;

/// The updater: the update service's documents, the one upgrade at a time and its status.
class UpdateService : public std::enable_shared_from_this<UpdateService> {
 public:
  /// The largest download when the manifest gives no size, and the largest manifest.
  static constexpr std::uint64_t kUnsizedDownloadCap = 512ull * 1024 * 1024;
  static constexpr std::uint64_t kManifestCap = 8ull * 1024 * 1024;
  /// The space a download leaves free on the data disk, for the database and the rest.
  static constexpr std::uint64_t kDiskReserve = 256ull << 20;

  struct Options {
    std::string base_url;
    std::filesystem::path work_dir;  // the data directory's "updates"
    HttpLimits limits;
    std::uint64_t unsized_download_cap = kUnsizedDownloadCap;
    /// The executable an upgrade replaces; the running one when unset.
    std::optional<std::filesystem::path> executable;
  };

  static std::shared_ptr<UpdateService> create(asio::any_io_executor executor,
                                               utils::BlockingPool& blocking, Options options);
  /// `ONDREL_UPDATE_BASE_URL` when it holds anything but blanks (as given), else empty: an
  /// appliance asks only a server its owner chose, and without one it sends nothing at all.
  static std::string base_url_from_env();

  const std::string& base_url() const { return options_.base_url; }
  bool server_configured() const { return !options_.base_url.empty(); }

  /// Both documents, one after the other; the first failure ends the fetch.
  asio::awaitable<Result<Manifests>> fetch_update_manifests();
  asio::awaitable<Result<UpdateOverview>> overview(UpdateChannel channel);

  /// Validates the request, takes the one permit without waiting and starts the upgrade task,
  /// whose outcome shows only in the status.
  Result<void> start_upgrade(UpgradeRequest request, RestartRequester restart);

  UpgradeStatus status() const;
  void set_upgrade_status(UpgradePhase phase, std::uint8_t progress,
                          std::optional<std::string> target, std::optional<std::string> message,
                          std::optional<std::string> last_error);

  /// Ends a running download and waits for the task.
  asio::awaitable<void> shutdown();

 private:
  UpdateService(asio::any_io_executor executor, utils::BlockingPool& blocking, Options options);
  static asio::awaitable<void> run_upgrade_task(std::shared_ptr<UpdateService> self,
                                                UpgradeRequest request, RestartRequester restart);
  asio::awaitable<Result<void>> run_upgrade(UpgradeRequest request, RestartRequester restart);

  asio::any_io_executor executor_;
  utils::BlockingPool& blocking_;
  Options options_;
  HttpClient client_;
  utils::AsyncSemaphore upgrade_lock_{1};
  // Copied out whole and never held across a wait, so a plain mutex serves the readers.
  mutable std::mutex status_mutex_;
  UpgradeStatus status_;
  utils::TaskGroup tasks_;
};

}  // namespace tessery::update
