#include "startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessery {
namespace {

TEST(DataDirectory, OptionThenTextualEnvironmentThenDefault) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> option;
    const char* env;  // null: unset
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"default", std::nullopt, nullptr, "/etc/tessery"},
      {"environment", std::nullopt, "/srv/t\xc3\xa9", "/srv/t\xc3\xa9"},
      {"empty environment", std::nullopt, "", ""},
      {"environment not UTF-8", std::nullopt, "/srv/t\xe9", "/etc/tessery"},
      {"option wins", std::filesystem::path{"/opt/d"}, "/srv/e", "/opt/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env)
      ::setenv("ONDREL_DATA_DIR", c.env, 1);
    else
      ::unsetenv("ONDREL_DATA_DIR");
    EXPECT_EQ(resolve_data_dir(c.option), c.expected);
  }
  ::unsetenv("ONDREL_DATA_DIR");
}

}  // namespace
}  // namespace tessery
