#pragma once

#include "utils/log.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tessery {

/// The command-line log level, in its fixed order.
enum class LogLevel : std::uint8_t { error, warn, info, verbose, debug, trace };

enum class UserCommand : std::uint8_t { set_password };

struct CliArgs {
  std::optional<std::string> address;
  std::optional<std::uint16_t> http_port;
  std::optional<std::uint16_t> https_port;
  bool enable_https = false;
  std::optional<std::filesystem::path> ssl_cert;
  std::optional<std::filesystem::path> ssl_key;
  std::optional<std::filesystem::path> data_dir;
  LogLevel log_level = LogLevel::info;
  std::uint8_t verbose = 0;
  std::optional<UserCommand> command;
};

/// `args` are the arguments after the program name. The parsed arguments, or the exit status when they asked for help or version (0) or were
/// invalid (2); the text for the user has then been written to `out` or `err`.
std::expected<CliArgs, int> parse_command_line(const std::vector<std::string>& args,
                                               std::ostream& out, std::ostream& err);

/// The filter of a level: `verbose` wins when not 0; a valid value of the logging facility's
/// filter variable replaces both.
utils::LogFilter select_log_filter(LogLevel level, std::uint8_t verbose);
/// The command-line row alone, without the environment.
utils::LogFilter log_filter_row(LogLevel level);

}  // namespace tessery
