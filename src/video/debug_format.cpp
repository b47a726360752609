/*
 * Renders numbers, strings, lists, optional values and durations in one fixed notation for log
 * texts.
 */
#include "video/debug_format.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tessery::video {

std::string debug_f64(double value) {
  auto text = fmt::format("{}", value);
  // Whole numbers get a visible fraction: 60 becomes 60.0. 29.97 and 1e+20 already contain a point
  // or an exponent, and inf and nan stay as they are.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string debug_optional_f64(const std::optional<double>& value) {
  return value ? fmt::format("Some({})", debug_f64(*value)) : "None";
}

std::string debug_f64_list(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + debug_f64(values[i]);
  return out + "]";
}

// Strings go between the quotes unchanged, without escaping.
std::string debug_string_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i)
    out += fmt::format("{}\"{}\"", i ? ", " : "", values[i]);
  return out + "]";
}

std::string debug_optional_string(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : "None";
}

std::string debug_duration(std::chrono::milliseconds d) {
  // Only whole seconds use the short form: 3000 gives 3s, 1500 gives 1500ms and 0 gives 0s.
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace tessery::video
