#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessery::msd {

/// The headers of one form part that matter here.
struct PartHeaders {
  std::optional<std::string> name;
  std::optional<std::string> filename;
};

/// An incremental `multipart/form-data` reader: bytes go in as they arrive, in pieces of any
/// size, and come out as part starts, data pieces and part ends. It holds no more than one
/// header block and a delimiter's length of data, whatever the size of the parts.
class MultipartParser {
 public:
  struct Handler {
    /// A part starts; false stops the reading.
    std::function<bool(const PartHeaders&)> on_part;
    /// A piece of the current part's data (valid only during the call); false stops.
    std::function<bool(std::string_view)> on_data;
    /// The current part ended; false stops.
    std::function<bool()> on_part_end;
  };

  /// The boundary parameter of a Content-Type value, none unless it is multipart/form-data.
  static std::optional<std::string> boundary_of(std::string_view content_type);

  explicit MultipartParser(std::string boundary, std::size_t header_limit = 16 * 1024);

  /// Reads `bytes`; an error text when the body is malformed. After a handler said stop, or
  /// after the closing delimiter, further bytes are ignored.
  std::optional<std::string> feed(std::string_view bytes, const Handler& handler);
  /// True once the closing delimiter was read or a handler stopped the reading.
  bool finished() const { return state_ == State::done; }

 private:
  enum class State { preamble, after_delimiter, headers, body, done };
  std::optional<std::string> step(const Handler& handler, bool& progressed);

  std::string delimiter_;  // "\r\n--" + boundary
  std::size_t header_limit_;
  State state_ = State::preamble;
  bool at_start_ = true;  // nothing of the body has been passed over yet
  std::string buffer_;
};

/// Reads the `name` and `filename` parameters of a Content-Disposition header value of a form
/// part (quoted strings with backslash escapes, or tokens).
PartHeaders parse_part_disposition(std::string_view value);

}  // namespace tessery::msd
