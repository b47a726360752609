/*
 * Turns an error into the text shown to a user: a prefix chosen by its kind, then the stored
 * message, or the bare message when no case matches.
 */
#include "ventoy/error.hpp"

#include <cerrno>
#include <cstring>

namespace ventoy {

std::string Error::display() const {
  switch (kind) {
    case Kind::io:
      return "IO error: " + message;
    case Kind::invalid_size:
      return "Invalid image size: " + message + ". Minimum is 64MB";
    case Kind::size_parse:
      return "Failed to parse size string: " + message;
    case Kind::partition:
      return "Partition error: " + message;
    case Kind::filesystem:
      return "Filesystem error: " + message;
    case Kind::image:
      return "Image not found or invalid: " + message;
    case Kind::file_not_found:
      return "File not found: " + message;
    case Kind::resource:
      return "Resource not found: " + message;
  }
  return message;
}

Error errno_error(const std::string& what) {
  // Saved first, because the string building below may change errno before it is read.
  int e = errno;
  return Error::io(what + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")");
}

}  // namespace ventoy
