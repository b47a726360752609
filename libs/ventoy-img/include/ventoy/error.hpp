#pragma once

#include <expected>
#include <string>

namespace ventoy {

/// The library's one error type: a kind and its message, shown through the kind's template.
struct Error {
  enum class Kind {
    io,
    invalid_size,
    size_parse,
    partition,
    filesystem,
    image,
    file_not_found,
    resource
  };
  Kind kind = Kind::io;
  std::string message;

  /// "IO error: ...", "Invalid image size: ... Minimum is 64MB", "Filesystem error: ...", ...
  std::string display() const;

  static Error io(std::string text) { return {Kind::io, std::move(text)}; }
  static Error fs(std::string text) { return {Kind::filesystem, std::move(text)}; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

/// An I/O error from the current errno, with what was being done.
Error errno_error(const std::string& what);

}  // namespace ventoy
