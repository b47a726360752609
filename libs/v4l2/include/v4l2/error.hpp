#pragma once

#include <expected>
#include <string>

namespace v4l2 {

/// A failed call: the error number (0 when the failure was not the kernel's, such as a reply
/// that could not be converted) and the fixed text of the wrapper.
struct Error {
  int errnum = 0;
  std::string text;
  const std::string& message() const noexcept { return text; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Expected = std::expected<T, Error>;

/// "EIO: I/O error": the symbolic name, a colon, a blank and the kernel's description. An
/// unknown number gives "Unknown error N".
std::string errno_text(int errnum);

/// Queue (buffer) type names for types 1 to 14 ("VideoCapture", ...); "Unknown(N)" otherwise.
std::string queue_type_name(unsigned type);
/// Memory type names for 1 to 4 ("Mmap", "UserPtr", "Overlay", "DmaBuf").
std::string memory_type_name(unsigned memory);
/// "0x47504a4d (MJPG)".
std::string fourcc_text(unsigned fourcc);
/// A fixed-size driver text up to its first zero byte, invalid UTF-8 replaced by U+FFFD; a field
/// without a zero byte reads as empty text.
std::string driver_text(const unsigned char* field, std::size_t size);

}  // namespace v4l2
