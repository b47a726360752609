#pragma once

#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tessery::otg {

/// `<gadget>/functions/<function>/lun.<n>`.
std::filesystem::path configfs_function_path(std::string_view function,
                                             const std::filesystem::path& gadget, std::uint8_t lun);

/// Creates one directory (mode 0777 before the umask); an existing one is fine.
Result<void> create_configfs_dir(const std::filesystem::path& dir);

/// The attribute's text with surrounding white space trimmed; empty when it cannot be read.
std::string read_configfs_attr(const std::filesystem::path& dir, std::string_view name);

/// Writes `value` and a line feed (unless it ends with one), creating the file (mode 0666) when
/// missing. Errors read "Failed to open {path}: {error}" or "Failed to write to {path}: {error}",
/// the error ending in "(os error N)".
Result<void> write_configfs_attr(const std::filesystem::path& file, std::string_view value);
/// The same for binary attributes (report descriptors): the bytes as they are.
Result<void> write_configfs_bytes(const std::filesystem::path& file,
                                  std::span<const std::uint8_t> bytes);

/// Detaches the medium of one LUN: "1" to `forced_eject` when the kernel has it, else an empty
/// `file`. A missing LUN directory is success. Blocks.
Result<void> disconnect_lun(std::string_view function, const std::filesystem::path& gadget,
                            std::uint8_t lun);

/// "<system text> (os error N)".
std::string os_error_text(int error);

}  // namespace tessery::otg
