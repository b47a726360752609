#pragma once

#include <string_view>

namespace tessery {
inline constexpr std::string_view kProgramName = "tessery";
inline constexpr std::string_view kVersion = "0.2.2";
}  // namespace tessery
