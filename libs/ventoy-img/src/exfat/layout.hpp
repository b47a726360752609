#pragma once

#include "ventoy/error.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Little-endian fields, checksums and name handling of the exFAT on-disk format.
namespace ventoy::exfat {

inline std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  return get_u32(p) | std::uint64_t{get_u32(p + 4)} << 32;
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

/// Writes all `n` bytes at byte `at` of `fd`, retrying short and interrupted writes.
Result<void> write_at(int fd, const void* data, std::size_t n, std::uint64_t at);

/// Over the bytes of one entry set, bytes 2 and 3 (the checksum itself) skipped.
std::uint16_t entry_set_checksum(const std::uint8_t* set, std::size_t bytes);
/// Over the up-cased name's UTF-16 units, low byte first.
std::uint16_t name_hash(std::u16string_view upcased);
/// The rotate-and-add checksum of the boot region (sectors 0-10) or of the up-case table.
std::uint32_t boot_checksum(const std::uint8_t* sectors, std::size_t bytes);
std::uint32_t table_checksum(const std::uint8_t* table, std::size_t bytes);
/// A stored up-case table (plain or with 0xFFFF identity runs) as 65536 entries.
std::vector<std::uint16_t> expand_upcase_table(std::span<const std::uint8_t> stored);

/// Invalid sequences are replaced by U+FFFD; unpaired surrogates are dropped on the way back.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace ventoy::exfat
