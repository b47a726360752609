#include "cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace tessery {
namespace {

using L = utils::LogLevel;

std::expected<CliArgs, int> parse(std::vector<std::string> args, std::string* err_text = nullptr) {
  std::ostringstream out, err;
  auto r = parse_command_line(args, out, err);
  if (err_text) *err_text = err.str();
  return r;
}

TEST(CommandLine, ReadsEveryOption) {
  auto args = parse({"-a", "127.0.0.1", "--http-port=8081", "--https-port", "0", "--enable-https",
                     "--enable-https", "--ssl-cert", "c.pem", "--ssl-key=k.pem", "-d", "data", "-l",
                     "debug", "-vv", "-v"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->address, "127.0.0.1");
  EXPECT_EQ(args->http_port, 8081);
  EXPECT_EQ(args->https_port, 0);
  EXPECT_TRUE(args->enable_https);
  EXPECT_EQ(args->ssl_cert, "c.pem");
  EXPECT_EQ(args->ssl_key, "k.pem");
  EXPECT_EQ(args->data_dir, "data");
  EXPECT_EQ(args->log_level, LogLevel::debug);
  EXPECT_EQ(args->verbose, 3);
  EXPECT_FALSE(args->command);
}

TEST(CommandLine, PortsAreReadInDecimalWithLeadingZeros) {
  auto args = parse({"-p", "010", "--https-port", "08443"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->http_port, 10);
  EXPECT_EQ(args->https_port, 8443);
}

TEST(CommandLine, DefaultsAndTheUserCommand) {
  auto none = parse({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->log_level, LogLevel::info);
  EXPECT_EQ(none->verbose, 0);
  EXPECT_FALSE(none->http_port || none->address || none->data_dir);
  auto user = parse({"user", "set-password"});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->command, UserCommand::set_password);
}

TEST(CommandLine, BadArgumentsExitWithTwoAndUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--log-level", "INFO"}, {"--http-port", "65536"}, {"--http-port=-1"}, {"-p", "http"},
      {"--bogus"},             {"user"},                  {"user", "set-password", "extra"},
      {"--address"},           {"-l", "verbosest"},
      // Decimal digits only: no octal, hexadecimal, sign or blanks.
      {"-p", "0x50"},          {"--http-port", "+80"},    {"--http-port", " 80"},
      {"--https-port", "80 "}, {"-p", "1e3"},             {"--http-port", ""},
  };
  for (auto& c : cases) {
    std::string err;
    auto r = parse(c, &err);
    ASSERT_FALSE(r) << c.front();
    EXPECT_EQ(r.error(), 2) << c.front();
    EXPECT_NE(err.find("Usage"), std::string::npos) << err;
  }
}

TEST(CommandLine, HelpAndVersionExitWithZero) {
  for (auto flag : {"-h", "--help", "-V", "--version"}) {
    std::ostringstream out, err;
    auto r = parse_command_line({flag}, out, err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 0);
    EXPECT_TRUE(err.str().empty());
    if (flag[1] == 'V' || flag[2] == 'v') {
      EXPECT_EQ(out.str(), "tessery 0.2.2\n");
    }
  }
  std::ostringstream out, err;
  parse_command_line({"--help"}, out, err);
  for (auto text : {"A  open and lightweight IP-KVM solution", "Listen address (overrides database config)",
                    "Increase verbosity (-v for verbose, -vv for debug, -vvv for trace)", "PORT",
                    "Manage local users"})
    EXPECT_NE(out.str().find(text), std::string::npos) << text;
}

TEST(LogFilterSelection, VerboseCountWinsOverTheLevel) {
  ::unsetenv(utils::kLogFilterEnv);
  struct Case {
    LogLevel level;
    std::uint8_t verbose;
    L app, http, sctp;
  };
  const Case cases[] = {
      {LogLevel::error, 0, L::err, L::err, L::warn},     {LogLevel::warn, 0, L::warn, L::warn, L::warn},
      {LogLevel::info, 0, L::info, L::info, L::warn},    {LogLevel::verbose, 0, L::debug, L::info, L::warn},
      {LogLevel::debug, 0, L::debug, L::debug, L::warn}, {LogLevel::trace, 0, L::trace, L::debug, L::warn},
      {LogLevel::error, 1, L::debug, L::info, L::warn},  {LogLevel::error, 2, L::debug, L::debug, L::warn},
      {LogLevel::info, 4, L::trace, L::debug, L::warn},
  };
  for (auto& c : cases) {
    auto f = select_log_filter(c.level, c.verbose);
    EXPECT_EQ(f.level_for("tessery::video"), c.app);
    EXPECT_EQ(f.level_for(utils::kHttpTraceTarget), c.http);
    EXPECT_EQ(f.level_for(utils::kSctpTarget), c.sctp);
    EXPECT_EQ(f.level_for("libav"), L::off);
  }
}

TEST(LogFilterSelection, ValidEnvironmentFilterReplacesTheRow) {
  ::setenv(utils::kLogFilterEnv, "tessery=warn", 1);
  EXPECT_EQ(select_log_filter(LogLevel::info, 3).level_for("tessery"), L::warn);
  ::setenv(utils::kLogFilterEnv, "tessery=shout", 1);
  EXPECT_EQ(select_log_filter(LogLevel::info, 3).level_for("tessery"), L::trace);
  ::unsetenv(utils::kLogFilterEnv);
}

}  // namespace
}  // namespace tessery
