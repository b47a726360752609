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

/// The addresses the servers listen on: `bind_addresses` in order without repeats, or
/// `bind_address` alone when that list is empty. The first text that is no IP address fails.
Result<std::vector<asio::ip::address>> resolve_bind_addresses(const config::WebConfig& web);

/// The start-up function: builds every service, serves until asked to stop, stops them in order.
asio::awaitable<std::expected<void, MainError>> async_main(Runtime& runtime, CliArgs args);

}  // namespace tessery
