#pragma once

#include "error.hpp"
#include "utils/asio.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/notify.hpp"
#include "utils/rwlock.hpp"
#include "utils/semaphore.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessery::msd {

/// Where the kernel's NBD devices show up; tests point both at a temporary tree.
struct NbdPaths {
  std::filesystem::path dev = "/dev";
  std::filesystem::path sys_block = "/sys/block";
  /// Parent of the bridge's private socket directory; empty: the system's temporary directory.
  std::filesystem::path socket_parent;
  std::string modprobe = "modprobe";
  std::string nbd_client = "nbd-client";
};

enum class NbdState : std::uint8_t { Idle, WaitingForConnection, Connected, Disconnecting };
std::string_view nbd_state_name(NbdState state);

struct NbdSessionInfo {
  std::string nbd_device;
  std::uint64_t file_size = 0;
  bool cdrom = true;
};

/// {"nbd_device","file_size","cdrom"}.
std::string nbd_session_info_json(const NbdSessionInfo& info);

/// The one-shot stop signal of an nbd-client supervisor: sending it, or dropping it, ends the
/// client.
class NbdKillSender {
 public:
  explicit NbdKillSender(std::shared_ptr<utils::Notify> notify) : notify_(std::move(notify)) {}
  NbdKillSender(NbdKillSender&& other) noexcept : notify_(std::move(other.notify_)) {}
  NbdKillSender& operator=(NbdKillSender&& other) noexcept {
    if (this != &other) {
      send();
      notify_ = std::move(other.notify_);
    }
    return *this;
  }
  ~NbdKillSender() { send(); }
  void send() {
    if (auto n = std::exchange(notify_, nullptr)) n->notify();
  }
  /// Lets go without a signal: for an owner that outlives the runtime its supervisor ran on.
  void forget() { notify_.reset(); }

 private:
  std::shared_ptr<utils::Notify> notify_;
};

struct NbdSession {
  std::optional<NbdKillSender> kill_tx;
  std::string device;
  std::uint64_t file_size = 0;
  /// The bridge's Unix socket, in a directory only this user can enter.
  std::filesystem::path bridge_socket;
  bool cdrom = true;
  NbdState state = NbdState::WaitingForConnection;
  /// The nbd-client started last: the only peer the bridge accepts.
  pid_t client_pid = 0;
};

/// The NBD session of the virtual media: the kernel device and bridge socket chosen at connect,
/// the nbd-client that feeds the device from the bridge, the wait for the device and the
/// teardown.
class NbdManager {
 public:
  NbdManager(utils::BlockingPool& blocking, NbdPaths paths);
  ~NbdManager();

  asio::awaitable<Result<NbdSessionInfo>> start_session(std::uint64_t file_size, bool cdrom);
  /// (Re)starts nbd-client against the bridge socket of the waiting session.
  asio::awaitable<Result<void>> start_client();
  /// The device's size in bytes once the kernel reports one.
  asio::awaitable<Result<std::uint64_t>> wait_for_device(std::uint32_t timeout_secs);
  /// The LUN now presents the device.
  asio::awaitable<Result<void>> mark_connected();
  asio::awaitable<Result<void>> disconnect_nbd_session();

  asio::awaitable<bool> is_active();
  asio::awaitable<std::optional<NbdSessionInfo>> session_info();
  asio::awaitable<std::optional<std::filesystem::path>> bridge_socket();
  /// The pid of the nbd-client started last; nothing before the first start.
  asio::awaitable<std::optional<pid_t>> client_pid();

  const NbdPaths& paths() const { return paths_; }

 private:
  utils::BlockingPool& blocking_;
  const NbdPaths paths_;
  utils::AsyncMutex setup_lock_;
  utils::AsyncRwLock<std::optional<NbdSession>> session_;
};

}  // namespace tessery::msd
