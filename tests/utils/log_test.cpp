/*
 * Checks how a filter text becomes directives, which directive decides a target's level, and how a
 * log line is laid out. The first two tests compare parsed or hand-built filters with expected
 * levels; the last one formats lines directly and looks at fixed columns, so a change of the
 * timestamp's width breaks it.
 */
#include "utils/log.hpp"

#include "support/regex.hpp"

#include <gtest/gtest.h>

namespace tessery::utils {
namespace {

TEST(LogFilter, ParsesEntriesAndRefusesBadOnes) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<LogDirective>> expected;
  };
  const Case cases[] = {
      {"info", std::vector<LogDirective>{{"", LogLevel::info}}},
      {"tessery=debug,http_trace=warn",
       std::vector<LogDirective>{{"tessery", LogLevel::debug}, {"http_trace", LogLevel::warn}}},
      {" warn , tessery::video = trace ",
       std::vector<LogDirective>{{"", LogLevel::warn}, {"tessery::video", LogLevel::trace}}},
      {"tessery=loud", std::nullopt},
      {"=info", std::nullopt},
      {"", std::nullopt},
      {"verbose", std::nullopt},
  };
  for (auto& c : cases) {
    auto filter = LogFilter::parse(c.text);
    // Stops here on a mismatch, since the comparison below dereferences both optionals.
    ASSERT_EQ(filter.has_value(), c.expected.has_value()) << c.text;
    if (filter) {
      EXPECT_EQ(filter->directives(), *c.expected) << c.text;
    }
  }
}

TEST(LogFilter, LongestMatchingDirectiveWinsAndUnknownTargetsAreOff) {
  LogFilter filter{{{"tessery", LogLevel::info}, {"tessery::video", LogLevel::trace}}};
  EXPECT_EQ(filter.level_for("tessery"), LogLevel::info);
  EXPECT_EQ(filter.level_for("tessery::hid::otg"), LogLevel::info);
  EXPECT_EQ(filter.level_for("tessery::video::capture"), LogLevel::trace);
  EXPECT_EQ(filter.level_for("tessery::videos"), LogLevel::info);  // not a child of video
  // A shared prefix is not enough: the match has to end at the whole name or at a "::".
  EXPECT_EQ(filter.level_for("tesseryx"), LogLevel::off);
  EXPECT_EQ(filter.level_for("libav"), LogLevel::off);
  EXPECT_EQ(filter.most_verbose(), LogLevel::trace);
}

TEST(LogLine, TimeLevelTargetMessage) {
  // Levels are padded on the left to five characters, hence the two spaces before INFO.
  const std::regex plain{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tessery::x: hello world\n)"};
  EXPECT_TRUE(std::regex_match(format_log_line("tessery::x", LogLevel::info, "hello world", false), plain));
  const std::pair<LogLevel, std::string_view> levels[] = {
      {LogLevel::err, "ERROR"}, {LogLevel::warn, " WARN"}, {LogLevel::debug, "DEBUG"},
      {LogLevel::trace, "TRACE"}};
  for (auto [level, text] : levels)
    EXPECT_EQ(format_log_line("t", level, "m", false).substr(28, 5), text);
  auto colored = format_log_line("t", LogLevel::warn, "m", true);
  // The colour codes enclose the padding as well as the word.
  EXPECT_NE(colored.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace tessery::utils
