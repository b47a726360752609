#pragma once

#include "config/sections.hpp"
#include "event_bus.hpp"
#include "extensions/child_process.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/notify.hpp"
#include "utils/rwlock.hpp"
#include "utils/task_group.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::config {
class ConfigStore;
}

namespace tessery::extensions {

using config::ExtensionId;
using config::ExtensionsConfig;

inline constexpr std::array<ExtensionId, 3> kExtensionIds{ExtensionId::ttyd, ExtensionId::gostc,
                                                          ExtensionId::easytier};
/// "ttyd", "gostc", "easytier".
std::string_view extension_name(ExtensionId id);

/// Where the programs and ttyd's socket are; tests move them under a temporary tree.
struct ExtensionPaths {
  std::filesystem::path ttyd = "/usr/bin/ttyd";
  std::filesystem::path gostc = "/usr/bin/gostc";
  std::filesystem::path easytier = "/usr/bin/easytier-core";
  std::filesystem::path socket_dir = "/var/run/tessery";

  static ExtensionPaths under(const std::filesystem::path& prefix);
  const std::filesystem::path& program(ExtensionId id) const;
  std::filesystem::path ttyd_socket() const { return socket_dir / "ttyd.sock"; }
};

inline constexpr std::string_view kTtydBasePath = "/api/terminal";
/// EasyTier reads its secret from this variable, kept out of the argument list that any local
/// user can read in /proc. gostc takes its key only on the command line.
inline constexpr const char* kEasytierSecretEnv = "ET_NETWORK_SECRET";

struct ExtensionStatus {
  enum class State : std::uint8_t { unavailable, stopped, running };
  State state = State::stopped;
  std::uint32_t pid = 0;  // while running
  friend bool operator==(const ExtensionStatus&, const ExtensionStatus&) = default;
};

/// One program's command line: arguments and the secrets passed in its environment.
struct CommandLine {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

/// The arguments for `id`, or the message of the first required setting that is missing.
std::expected<CommandLine, std::string> build_command_line(ExtensionId id,
                                                           const ExtensionsConfig& config,
                                                           const ExtensionPaths& paths);
/// Enabled and configured enough to start (the boot and health-check selection).
bool extension_should_run(ExtensionId id, const ExtensionsConfig& config);
/// The arguments as the log shows them: values of key and secret options as "****".
std::vector<std::string> mask_command_arguments(const std::vector<std::string>& args);

/// A program's last output lines, shared by the process entry and its output readers.
class LogBuffer {
 public:
  static constexpr std::size_t kCapacity = 200;
  void append(std::vector<std::string> lines);
  std::vector<std::string> last(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

/// How many output lines of one program reach the server's log: at most `kLines` in each
/// `kWindow`, so that a program that writes without end cannot fill the appliance's storage. The
/// lines left out still reach the program's `LogBuffer`; their count is told once the next
/// window begins.
class OutputLogBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLines = 100;
  static constexpr Clock::duration kWindow = std::chrono::seconds(10);

  struct Decision {
    bool log = false;
    /// Lines left out before this one, to be told first; 0: nothing to tell.
    std::uint64_t left_out = 0;
  };
  Decision take(Clock::time_point now);
  /// The count not told yet, at the end of the output.
  std::uint64_t untold();

 private:
  std::mutex mutex_;
  Clock::time_point window_start_{};
  std::size_t logged_ = 0;
  std::uint64_t left_out_ = 0;
};

/// Supervises ttyd, gostc and easytier: starts them with their command lines, keeps their output,
/// stops them, and restarts the enabled ones that are no longer running.
class ExtensionManager : public std::enable_shared_from_this<ExtensionManager> {
 public:
  /// Which programs are installed is read once, here.
  static std::shared_ptr<ExtensionManager> create(asio::any_io_executor executor,
                                                  utils::BlockingPool& blocking,
                                                  ExtensionPaths paths = {});

  const ExtensionPaths& paths() const { return paths_; }
  void set_event_bus(std::shared_ptr<EventBus> bus);
  bool is_available(ExtensionId id) const;

  /// Stops a running instance first. Failure carries the message the API and the log show.
  asio::awaitable<std::expected<void, std::string>> start_extension_process(
      ExtensionId id, ExtensionsConfig config);
  asio::awaitable<void> stop_extension_process(ExtensionId id);
  /// Collects the exit of a program that ended (and drops its entry with its lines).
  asio::awaitable<ExtensionStatus> get_extension_status(ExtensionId id);
  asio::awaitable<std::vector<std::string>> read_extension_logs(ExtensionId id, std::size_t count);

  asio::awaitable<void> check_extension_health(ExtensionId id, ExtensionsConfig config);
  asio::awaitable<void> start_extension_at_boot(ExtensionId id, ExtensionsConfig config);
  /// The extensions selected to run, started at once; returns when every start has finished.
  asio::awaitable<void> start_selected(ExtensionsConfig config, bool health_check);

  /// Stops all three and the output readers.
  asio::awaitable<void> shutdown();

 private:
  // Tells an instance's output readers that it is gone, when the instance is dropped: they take
  // what is in their pipe already and close it.
  struct ReaderStops {
    std::vector<utils::Notify> stops;
    ReaderStops() = default;
    ReaderStops(const ReaderStops&) = delete;
    ReaderStops& operator=(const ReaderStops&) = delete;
    ~ReaderStops();
  };
  struct Process {
    ReaderStops readers;  // first, so told last: after the program's group has been killed
    ChildProcess child;
    std::shared_ptr<LogBuffer> logs;
    std::shared_ptr<OutputLogBudget> budget;  // shared by the standard output and error readers
  };
  using Table = std::map<ExtensionId, std::shared_ptr<Process>>;

  ExtensionManager(asio::any_io_executor executor, utils::BlockingPool& blocking,
                   ExtensionPaths paths);
  asio::awaitable<std::expected<void, std::string>> prepare_ttyd_socket();
  void spawn_reader(int fd, std::shared_ptr<LogBuffer> logs,
                    std::shared_ptr<OutputLogBudget> budget, ExtensionId id, utils::Notify stop);
  void mark_device_info_dirty(ExtensionId id);

  asio::any_io_executor executor_;
  utils::BlockingPool& blocking_;
  // The one thread every program is started from: a program ends with the thread that started
  // it, so this one lives as long as the manager.
  utils::BlockingPool spawner_{1, std::chrono::years{100}};
  ExtensionPaths paths_;
  std::array<bool, 3> available_{};
  utils::AsyncRwLock<Table> table_;
  std::mutex bus_mutex_;
  std::shared_ptr<EventBus> bus_;
  utils::TaskGroup readers_;
};

/// Every 30 s, the first at once: starts again each enabled, configured and installed extension
/// whose program is not running (a program that ended is collected here too). Runs until cancelled.
asio::awaitable<void> run_extension_health_checks(std::shared_ptr<ExtensionManager> manager,
                                                  std::shared_ptr<config::ConfigStore> store);

}  // namespace tessery::extensions
