/*
 * Holds the program's name, version and build date as compile-time constants.
 */
#pragma once

#include <string_view>

namespace tessery {
inline constexpr std::string_view kProgramName = "tessery";
inline constexpr std::string_view kVersion = "0.2.2";
inline constexpr std::string_view kBuildDate = "2026-06-26";
}  // namespace tessery
