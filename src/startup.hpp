#pragma once

#include "cli.hpp"
#include "runtime.hpp"

#include <filesystem>
#include <optional>

namespace tessery {

/// `--data-dir`, else ONDREL_DATA_DIR (even when empty), else "/etc/tessery".
std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& data_dir);

/// The start-up function: builds every service, serves until asked to stop, stops them in order.
asio::awaitable<std::expected<void, MainError>> async_main(Runtime& runtime, CliArgs args);

}  // namespace tessery
