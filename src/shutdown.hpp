#pragma once

#include "error.hpp"
#include "runtime.hpp"
#include "utils/broadcast.hpp"

#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessery {

struct ShutdownExit {};
struct ShutdownRestart {
  std::optional<std::filesystem::path> exe_path;  // absent: the running executable
};
/// What the main task is asked to do; sent by the restart endpoint and the updater.
using ShutdownRequest = std::variant<ShutdownExit, ShutdownRestart>;

/// `Exit`, `Restart { exe_path: None }` or `Restart { exe_path: Some("/path") }`.
std::string debug_text(const ShutdownRequest& request);

/// A few places: one request ends the wait, and a second one must not turn a restart into an exit.
inline constexpr std::size_t kShutdownChannelCapacity = 4;
using ShutdownSender = utils::BroadcastSender<ShutdownRequest>;
using ShutdownReceiver = utils::BroadcastReceiver<ShutdownRequest>;

/// Waits for SIGINT, SIGTERM or a request on the channel, whichever comes first.
asio::awaitable<ShutdownRequest> wait_for_shutdown_signal(asio::signal_set& signals,
                                                          ShutdownReceiver& requests);

/// Replaces the process with `exe_path` (or the running executable) and `args`; returns only when
/// that failed. Descriptors are close-on-exec and the signal mask and dispositions are reset first.
MainError restart_process(const ShutdownRestart& request, const std::vector<std::string>& args);

}  // namespace tessery
