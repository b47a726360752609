#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::config {

/// A reading failure: the message and where the reader stood (1-based line, column of the last
/// byte consumed on that line).
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string text() const;
};

/// One accepted text of an enumeration and the value it reads as.
struct EnumText {
  std::string_view text;
  std::uint8_t value;
};

/// How a record reads: its name for messages, its keys in declaration order, and which members
/// must be present.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> keys;
  /// Keys that the object form must hold ("missing field").
  std::span<const std::string_view> required;
  /// The array form must give every element ("invalid length").
  bool positional_complete = false;
};

/// A strict pull reader of one JSON document with the messages and positions of a typed reader:
/// duplicate keys are refused, unknown keys skipped, numbers checked against their width. Written
/// by hand because the JSON libraries lose duplicate keys and positions of type errors.
///
/// Every read returns false on failure; the first failure is kept in `error()` and ends reading.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool read_bool(bool& out);
  bool read_u16(std::uint16_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_string(std::string& out);
  /// `null` leaves it unset.
  bool read_optional_string(std::optional<std::string>& out);
  bool read_string_list(std::vector<std::string>& out);
  /// `accepted` lists the texts in the order of the unknown-variant message.
  bool read_enum(std::uint8_t& out, std::span<const EnumText> accepted);
  template <class E>
  bool read_enum(E& out, std::span<const EnumText> accepted) {
    std::uint8_t v = 0;
    if (!read_enum(v, accepted)) return false;
    out = static_cast<E>(v);
    return true;
  }

  /// Reads an object or array as the record `shape`. `member(i)` reads the value of key i;
  /// members that do not occur keep what the caller's record already holds.
  bool read_record(const RecordShape& shape, const std::function<bool(std::size_t)>& member);

  /// The value of a member that is either `null` (true in `is_null`, consumed) or something else
  /// (left for the caller to read).
  bool peek_null(bool& is_null);
  /// Skips any one value.
  bool skip_value();
  /// After the root value: only blanks may follow.
  bool finish();

  /// Errors for callers that read a shape of their own.
  bool fail_here(std::string message);
  bool fail_invalid_type(std::string_view expected);
  bool fail_missing_field(std::string_view key);
  bool fail_duplicate_field(std::string_view key);
  /// Reads the next object key, or reports the end of the object. `first` is true before the
  /// first key.
  bool next_key(bool first, std::optional<std::string>& key);
  bool read_colon();
  bool next_element(bool first, bool& present);
  bool end_array();
  bool begin(char open, bool& found);
  bool read_number_value(std::string& found);

  /// For values that must be read after a later member: where the reader stands, and going back.
  std::size_t mark() const { return pos_; }
  void seek(std::size_t position) { pos_ = position; }

  const std::optional<ReadError>& error() const { return error_; }

 private:
  bool skip_blanks();
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  bool fail_at(std::size_t index, std::string message);
  bool fail_peek(std::string message);
  bool expect_word(std::string_view rest);
  bool parse_string(std::string& out);
  bool read_unsigned(std::uint64_t max, std::string_view type, std::uint64_t& out);
  bool describe_unexpected(std::string& found);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::optional<ReadError> error_;
};

}  // namespace tessery::config
