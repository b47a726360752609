/*
 * Builds JSON by appending straight to the caller's string, with no tree in between. Commas
 * between members come from key(), which looks at the top of the `first_` stack; the scalar
 * writers add none. Calls therefore have to arrive in document order: begin_object(), then key()
 * and one value for each member, then end_object(). Nothing checks that order.
 */
#include "utils/json_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace tessery::utils {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Unsigned, so that bytes of UTF-8 sequences count as 0x80 and above; as negative chars they
  // would pass the `< 0x20` test and index kHex wrongly.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

JsonWriter& JsonWriter::begin_object() {
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  // Needs a matching begin_object(): pop_back() on an empty vector is undefined. The enclosing
  // object's flag is on top again afterwards, so its next key gets a comma.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  // After begin_object(), keys a and b with value 1 each give {"a":1,"b":1}: the first key clears
  // the flag, the second finds it cleared and writes the comma. With no object open there is no
  // flag and no comma.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  append_json_string(out_, name);
  out_ += ':';
  return *this;
}

JsonWriter& JsonWriter::value(bool v) {
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t v) {
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view v) {
  append_json_string(out_, v);
  return *this;
}

JsonWriter& JsonWriter::value(const std::optional<std::string>& v) {
  if (!v) return null();
  return value(std::string_view{*v});
}

JsonWriter& JsonWriter::value(const std::vector<std::string>& v) {
  out_ += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out_ += ',';
    append_json_string(out_, v[i]);
  }
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::value(float v) {
  // JSON has no token for these values.
  if (!std::isfinite(v)) return null();
  // The shortest form of a float takes far fewer than 32 characters, so `ec` needs no check.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::null() {
  out_ += "null";
  return *this;
}

}  // namespace tessery::utils
