#include "cli.hpp"

#include "version.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace tessery {
namespace {

constexpr std::pair<std::string_view, LogLevel> kLevels[] = {
    {"error", LogLevel::error},     {"warn", LogLevel::warn},   {"info", LogLevel::info},
    {"verbose", LogLevel::verbose}, {"debug", LogLevel::debug}, {"trace", LogLevel::trace},
};

// CLI11 reads integers in base 0 ("010" is 8, "0x50" is 80) and accepts a sign or blanks: a port is
// read here, in decimal digits only.
std::optional<std::uint16_t> decimal_port(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

const CLI::Validator kPort{[](std::string& text) -> std::string {
                             if (decimal_port(text)) return {};
                             return fmt::format("Value {} is not a port number in 0 - 65535", text);
                           },
                           "PORT"};

}  // namespace

std::expected<CliArgs, int> parse_command_line(const std::vector<std::string>& args,
                                               std::ostream& out, std::ostream& err) {
  CliArgs result;
  CLI::App app{"A  open and lightweight IP-KVM solution", std::string{kProgramName}};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));

  std::string address, ssl_cert, ssl_key, data_dir, http_port, https_port, log_level = "info";
  int verbose = 0;
  auto* address_opt =
      app.add_option("-a,--address", address, "Listen address (overrides database config)")
          ->type_name("ADDRESS");
  auto* http_opt =
      app.add_option("-p,--http-port", http_port, "HTTP port (overrides database config)")
          ->type_name("PORT")
          ->check(kPort);
  auto* https_opt =
      app.add_option("--https-port", https_port, "HTTPS port (overrides database config)")
          ->type_name("PORT")
          ->check(kPort);
  app.add_flag("--enable-https", result.enable_https, "Enable HTTPS (overrides database config)");
  auto* cert_opt =
      app.add_option("--ssl-cert", ssl_cert,
                     "Path to SSL certificate file (generates self-signed if not provided)")
          ->type_name("FILE");
  auto* key_opt =
      app.add_option("--ssl-key", ssl_key, "Path to SSL private key file")->type_name("FILE");
  auto* dir_opt =
      app.add_option(
             "-d,--data-dir", data_dir,
             "Data directory path (default: /etc/tessery, or the executable directory on Windows)")
          ->type_name("DIR");
  app.add_option("-l,--log-level", log_level,
                 "Log level (error, warn, info, verbose, debug, trace)")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"error", "warn", "info", "verbose", "debug", "trace"}))
      ->capture_default_str();
  app.add_flag("-v,--verbose", verbose,
               "Increase verbosity (-v for verbose, -vv for debug, -vvv for trace)");

  auto* user = app.add_subcommand("user", "Manage local users");
  user->require_subcommand(1);
  auto* set_password = user->add_subcommand(
      "set-password", "Set password for the single local user (interactive terminal prompt)");

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(e, out, err);
      return std::unexpected(0);
    }
    err << "error: " << e.what() << "\n\n" << app.help("", CLI::AppFormatMode::Normal);
    return std::unexpected(2);
  }

  if (address_opt->count()) result.address = address;
  if (http_opt->count()) result.http_port = decimal_port(http_port);
  if (https_opt->count()) result.https_port = decimal_port(https_port);
  if (cert_opt->count()) result.ssl_cert = ssl_cert;
  if (key_opt->count()) result.ssl_key = ssl_key;
  if (dir_opt->count()) result.data_dir = data_dir;
  for (auto& [name, level] : kLevels)
    if (log_level == name) result.log_level = level;
  result.verbose = static_cast<std::uint8_t>(std::min(verbose, 255));
  if (set_password->parsed()) result.command = UserCommand::set_password;
  return result;
}

utils::LogFilter log_filter_row(LogLevel level) {
  using L = utils::LogLevel;
  struct Row {
    L app, http, sctp;
  };
  static constexpr Row kRows[] = {
      {L::err, L::err, L::warn},    {L::warn, L::warn, L::warn},   {L::info, L::info, L::warn},
      {L::debug, L::info, L::warn}, {L::debug, L::debug, L::warn}, {L::trace, L::debug, L::warn},
  };
  auto& row = kRows[static_cast<std::size_t>(level)];
  return utils::LogFilter{{
      {std::string{utils::kAppTarget}, row.app},
      {std::string{utils::kHttpTraceTarget}, row.http},
      {std::string{utils::kSctpTarget}, row.sctp},
  }};
}

utils::LogFilter select_log_filter(LogLevel level, std::uint8_t verbose) {
  if (const char* env = std::getenv(utils::kLogFilterEnv))
    if (auto filter = utils::LogFilter::parse(env)) return *filter;
  if (verbose >= 3) return log_filter_row(LogLevel::trace);
  if (verbose == 2) return log_filter_row(LogLevel::debug);
  if (verbose == 1) return log_filter_row(LogLevel::verbose);
  return log_filter_row(level);
}

}  // namespace tessery
