#include "config/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace tessery::config {
namespace {

constexpr std::size_t kMaxDepth = 128;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The quoted debug form of a text, as type errors show a string value.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Shortest round-trip digits in plain notation, always with a decimal point.
std::string float_text(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s = ec == std::errc{} ? std::string(buf, end) : fmt::format("{}", v);
  if (s.find('.') == std::string::npos && s.find("inf") == std::string::npos &&
      s.find("nan") == std::string::npos)
    s += ".0";
  return s;
}

std::string variant_list(std::span<const EnumText> accepted) {
  std::string out;
  if (accepted.size() == 2) return fmt::format("`{}` or `{}`", accepted[0].text, accepted[1].text);
  if (accepted.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", accepted[i].text);
  }
  return out;
}

}  // namespace

std::string ReadError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

bool JsonReader::fail_at(std::size_t index, std::string message) {
  if (error_) return false;
  index = std::min(index, text_.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  error_ = ReadError{std::move(message), line, column};
  return false;
}

bool JsonReader::fail_here(std::string message) { return fail_at(pos_, std::move(message)); }
bool JsonReader::fail_peek(std::string message) { return fail_at(pos_ + 1, std::move(message)); }

bool JsonReader::fail_missing_field(std::string_view key) {
  return fail_here(fmt::format("missing field `{}`", key));
}
bool JsonReader::fail_duplicate_field(std::string_view key) {
  return fail_here(fmt::format("duplicate field `{}`", key));
}

bool JsonReader::skip_blanks() {
  while (is_blank(peek())) ++pos_;
  return true;
}

bool JsonReader::expect_word(std::string_view rest) {
  for (char c : rest) {
    if (peek() < 0) return fail_here("EOF while parsing a value");
    if (peek() != static_cast<unsigned char>(c)) {
      ++pos_;
      return fail_here("expected ident");
    }
    ++pos_;
  }
  return true;
}

bool JsonReader::parse_string(std::string& out) {
  out.clear();
  while (true) {
    int c = peek();
    if (c < 0) return fail_here("EOF while parsing a string");
    ++pos_;
    if (c == '"') return true;
    if (c < 0x20)
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    int e = peek();
    if (e < 0) return fail_here("EOF while parsing a string");
    ++pos_;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [this](std::uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = peek();
            if (h < 0) return fail_here("EOF while parsing a string");
            ++pos_;
            int d = is_digit(h)              ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
            if (d < 0) return fail_here("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (peek() != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u') {
            return fail_here("unexpected end of hex escape");
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF)
            return fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail_here("invalid escape");
    }
  }
}

// Scans one number token; `found` describes it as type errors do.
bool JsonReader::read_number_value(std::string& found) {
  std::size_t start = pos_;
  bool negative = peek() == '-';
  if (negative) ++pos_;
  if (!is_digit(peek())) return fail_peek("invalid number");
  bool integral = true;
  bool overflow = false;
  std::uint64_t magnitude = 0;
  if (peek() == '0') {
    ++pos_;
    if (is_digit(peek())) return fail_peek("invalid number");
  } else {
    while (is_digit(peek())) {
      auto d = static_cast<std::uint64_t>(peek() - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  if (peek() == '.') {
    integral = false;
    ++pos_;
    if (!is_digit(peek())) return fail_peek("invalid number");
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek())) return fail_peek("invalid number");
    while (is_digit(peek())) ++pos_;
  }
  std::string token{text_.substr(start, pos_ - start)};
  // Like the typed readers: -0 and integers beyond 64 bits become floating point.
  if (integral && !overflow) {
    if (!negative) {
      found = fmt::format("integer `{}`", magnitude);
      return true;
    }
    if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      found = fmt::format("integer `-{}`", magnitude);
      return true;
    }
  }
  double v = std::strtod(token.c_str(), nullptr);
  if (v == std::numeric_limits<double>::infinity() || v == -std::numeric_limits<double>::infinity())
    return fail_here("number out of range");
  found = fmt::format("floating point `{}`", float_text(v));
  return true;
}

bool JsonReader::describe_unexpected(std::string& found) {
  skip_blanks();
  switch (peek()) {
    case 'n':
      ++pos_;
      if (!expect_word("ull")) return false;
      found = "null";
      return true;
    case 't':
      ++pos_;
      if (!expect_word("rue")) return false;
      found = "boolean `true`";
      return true;
    case 'f':
      ++pos_;
      if (!expect_word("alse")) return false;
      found = "boolean `false`";
      return true;
    case '"': {
      ++pos_;
      std::string s;
      if (!parse_string(s)) return false;
      found = "string " + debug_quoted(s);
      return true;
    }
    case '[':
      found = "sequence";
      return true;
    case '{':
      found = "map";
      return true;
    case -1:
      return fail_peek("EOF while parsing a value");
    default:
      if (peek() == '-' || is_digit(peek())) return read_number_value(found);
      return fail_peek("expected value");
  }
}

bool JsonReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  if (!describe_unexpected(found)) return false;
  return fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool JsonReader::read_bool(bool& out) {
  skip_blanks();
  if (peek() == 't' || peek() == 'f') {
    out = peek() == 't';
    ++pos_;
    return expect_word(out ? "rue" : "alse");
  }
  return fail_invalid_type("a boolean");
}

bool JsonReader::read_unsigned(std::uint64_t max, std::string_view type, std::uint64_t& out) {
  skip_blanks();
  if (peek() != '-' && !is_digit(peek())) return fail_invalid_type(type);
  std::size_t start = pos_;
  std::string found;
  if (!read_number_value(found)) return false;
  if (found.starts_with("floating point"))
    return fail_here(fmt::format("invalid type: {}, expected {}", found, type));
  if (text_[start] == '-')
    return fail_here(fmt::format("invalid value: {}, expected {}", found, type));
  std::uint64_t v = 0;
  std::from_chars(text_.data() + start, text_.data() + pos_, v);
  if (v > max) return fail_here(fmt::format("invalid value: {}, expected {}", found, type));
  out = v;
  return true;
}

bool JsonReader::read_u16(std::uint16_t& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16", v)) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool JsonReader::read_u32(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32", v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool JsonReader::read_u64(std::uint64_t& out) {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

bool JsonReader::read_string(std::string& out) {
  skip_blanks();
  if (peek() != '"') return fail_invalid_type("a string");
  ++pos_;
  return parse_string(out);
}

bool JsonReader::peek_null(bool& is_null) {
  skip_blanks();
  is_null = peek() == 'n';
  if (!is_null) return true;
  ++pos_;
  return expect_word("ull");
}

bool JsonReader::read_optional_string(std::optional<std::string>& out) {
  bool is_null = false;
  if (!peek_null(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_string(s)) return false;
  out = std::move(s);
  return true;
}

bool JsonReader::begin(char open, bool& found) {
  skip_blanks();
  found = peek() == open;
  if (!found) return true;
  if (++depth_ > kMaxDepth) return fail_here("recursion limit exceeded");
  ++pos_;
  return true;
}

bool JsonReader::next_element(bool first, bool& present) {
  skip_blanks();
  if (peek() == ']') {
    ++pos_;
    --depth_;
    present = false;
    return true;
  }
  if (!first) {
    if (peek() != ',') {
      if (peek() < 0) return fail_peek("EOF while parsing a list");
      return fail_peek("expected `,` or `]`");
    }
    ++pos_;
    skip_blanks();
    if (peek() == ']') return fail_peek("trailing comma");
  } else if (peek() < 0) {
    return fail_peek("EOF while parsing a list");
  }
  present = true;
  return true;
}

bool JsonReader::end_array() {
  skip_blanks();
  if (peek() == ']') {
    ++pos_;
    --depth_;
    return true;
  }
  if (peek() == ',') {
    ++pos_;
    skip_blanks();
    if (peek() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (peek() < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("expected `,` or `]`");
}

bool JsonReader::next_key(bool first, std::optional<std::string>& key) {
  skip_blanks();
  if (peek() == '}') {
    ++pos_;
    --depth_;
    key.reset();
    return true;
  }
  if (!first) {
    if (peek() != ',') {
      if (peek() < 0) return fail_peek("EOF while parsing an object");
      return fail_peek("expected `,` or `}`");
    }
    ++pos_;
    skip_blanks();
    if (peek() == '}') return fail_peek("trailing comma");
  }
  if (peek() < 0) return fail_peek("EOF while parsing an object");
  if (peek() != '"') return fail_peek("key must be a string");
  ++pos_;
  std::string s;
  if (!parse_string(s)) return false;
  key = std::move(s);
  return true;
}

bool JsonReader::read_colon() {
  skip_blanks();
  if (peek() == ':') {
    ++pos_;
    return true;
  }
  if (peek() < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool JsonReader::read_string_list(std::vector<std::string>& out) {
  bool found = false;
  if (!begin('[', found)) return false;
  if (!found) return fail_invalid_type("a sequence");
  out.clear();
  for (bool first = true;; first = false) {
    bool present = false;
    if (!next_element(first, present)) return false;
    if (!present) return true;
    std::string s;
    if (!read_string(s)) return false;
    out.push_back(std::move(s));
  }
}

bool JsonReader::read_enum(std::uint8_t& out, std::span<const EnumText> accepted) {
  skip_blanks();
  if (peek() != '"') return fail_invalid_type("variant identifier");
  ++pos_;
  std::string s;
  if (!parse_string(s)) return false;
  for (auto& a : accepted) {
    if (a.text == s) {
      out = a.value;
      return true;
    }
  }
  return fail_here(fmt::format("unknown variant `{}`, expected {}", s, variant_list(accepted)));
}

bool JsonReader::skip_value() {
  skip_blanks();
  bool found = false;
  switch (peek()) {
    case '{': {
      if (!begin('{', found)) return false;
      for (bool first = true;; first = false) {
        std::optional<std::string> key;
        if (!next_key(first, key)) return false;
        if (!key) return true;
        if (!read_colon() || !skip_value()) return false;
      }
    }
    case '[': {
      if (!begin('[', found)) return false;
      for (bool first = true;; first = false) {
        bool present = false;
        if (!next_element(first, present)) return false;
        if (!present) return true;
        if (!skip_value()) return false;
      }
    }
    default: {
      std::string ignored;
      return describe_unexpected(ignored);
    }
  }
}

bool JsonReader::read_record(const RecordShape& shape,
                             const std::function<bool(std::size_t)>& member) {
  skip_blanks();
  bool found = false;
  if (!begin('{', found)) return false;
  if (found) {
    std::vector<bool> seen(shape.keys.size(), false);
    for (bool first = true;; first = false) {
      std::optional<std::string> key;
      if (!next_key(first, key)) return false;
      if (!key) break;
      auto it = std::find(shape.keys.begin(), shape.keys.end(), *key);
      if (it == shape.keys.end()) {
        if (!read_colon() || !skip_value()) return false;
        continue;
      }
      auto index = static_cast<std::size_t>(it - shape.keys.begin());
      if (seen[index]) return fail_duplicate_field(*key);
      seen[index] = true;
      if (!read_colon() || !member(index)) return false;
    }
    for (auto required : shape.required) {
      auto it = std::find(shape.keys.begin(), shape.keys.end(), required);
      if (!seen[static_cast<std::size_t>(it - shape.keys.begin())])
        return fail_missing_field(required);
    }
    return true;
  }
  if (!begin('[', found)) return false;
  if (!found) return fail_invalid_type(fmt::format("struct {}", shape.name));
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    bool present = false;
    if (!next_element(i == 0, present)) return false;
    if (!present) {
      if (shape.positional_complete)
        return fail_here(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                     shape.name, shape.keys.size()));
      return true;
    }
    if (!member(i)) return false;
  }
  return end_array();
}

bool JsonReader::finish() {
  skip_blanks();
  if (pos_ < text_.size()) return fail_peek("trailing characters");
  return true;
}

}  // namespace tessery::config
