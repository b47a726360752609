#pragma once

#include "cli.hpp"
#include "config/sections.hpp"
#include "error.hpp"
#include "runtime.hpp"

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <optional>
#include <vector>

namespace tessery {

/// `--data-dir`, else ONDREL_DATA_DIR (even when empty), else "/etc/tessery".
std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& data_dir);

/// The start-up function: builds every service, serves until asked to stop, stops them in order.
/// `raw_args` are the process's arguments after the program name, for a restart.
asio::awaitable<std::expected<void, MainError>> async_main(Runtime& runtime, CliArgs args,
                                                            std::vector<std::string> raw_args);

}  // namespace tessery
