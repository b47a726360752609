#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::utils {

/// Appends compact JSON to a text: no blanks between tokens, members in the order written.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(bool v);
  JsonWriter& value(std::uint64_t v);
  JsonWriter& value(std::uint32_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonWriter& value(std::uint16_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonWriter& value(std::string_view v);
  JsonWriter& value(const std::string& v) { return value(std::string_view{v}); }
  JsonWriter& value(const char* v) { return value(std::string_view{v}); }
  /// Unset as `null`.
  JsonWriter& value(const std::optional<std::string>& v);
  JsonWriter& value(const std::vector<std::string>& v);
  /// The shortest form that reads back as the same float; NaN and infinities as `null`.
  JsonWriter& value(float v);
  JsonWriter& null();
  /// Already-serialised JSON, written unchanged.
  JsonWriter& raw(std::string_view json);

 private:
  std::string& out_;
  std::vector<bool> first_;  // one entry per open object: no member written yet
};

/// The JSON string form: quote and backslash escaped, \b \t \n \f \r, other control characters
/// as \u00XX, everything else unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tessery::utils
