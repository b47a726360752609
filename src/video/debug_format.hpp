#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The debug forms that log texts of the video side use: 60.0, Some(60.0), None, [60.0, 29.97],
// ["a", "b"], 3s.
namespace tessery::video {

std::string debug_f64(double value);
std::string debug_optional_f64(const std::optional<double>& value);
std::string debug_f64_list(const std::vector<double>& values);
std::string debug_string_list(const std::vector<std::string>& values);
std::string debug_optional_string(const std::optional<std::string>& value);
std::string debug_duration(std::chrono::milliseconds d);

}  // namespace tessery::video
