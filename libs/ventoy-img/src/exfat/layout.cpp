/*
 * Holds the low-level parts that formatting and volume access share: complete writes, the exFAT
 * checksums, the up-case table decoder and the conversion between UTF-8 and UTF-16. Apart from the
 * write helper, the functions work on memory alone and keep no state. Names are converted to
 * UTF-16 units first, since lengths, hashes and forbidden characters are defined on units and not
 * on bytes.
 */
#include "exfat/layout.hpp"

#include "ventoy/exfat.hpp"

#include <unistd.h>

#include <cerrno>

namespace ventoy::exfat {

// The position is passed with each call, so the descriptor's own file offset is neither used nor
// moved.
Result<void> write_at(int fd, const void* data, std::size_t n, std::uint64_t at) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    auto put = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return fail(errno_error("write"));
    p += put;
    n -= static_cast<std::size_t>(put);
    at += static_cast<std::uint64_t>(put);
  }
  return {};
}

// Each step rotates the 16-bit sum right by one and adds a byte: a sum of 0x0001 followed by the
// byte 0x05 gives 0x8005.
std::uint16_t entry_set_checksum(const std::uint8_t* set, std::size_t bytes) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

std::uint16_t name_hash(std::u16string_view upcased) {
  std::uint16_t hash = 0;
  for (char16_t unit : upcased) {
    for (std::uint8_t byte :
         {static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(unit >> 8)})
      hash = static_cast<std::uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + byte);
  }
  return hash;
}

std::uint32_t boot_checksum(const std::uint8_t* sectors, std::size_t bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Volume flags (106, 107) and percent in use (112) may change on a live volume without the
    // checksum being redone.
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + sectors[i];
  }
  return sum;
}

std::uint32_t table_checksum(const std::uint8_t* table, std::size_t bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + table[i];
  return sum;
}

std::vector<std::uint16_t> expand_upcase_table(std::span<const std::uint8_t> stored) {
  std::vector<std::uint16_t> table(65536);
  // Starting from identity lets a run simply be skipped, and a short table leaves the remaining
  // units unchanged.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint16_t>(i);
  std::size_t next = 0;
  for (std::size_t i = 0; i + 1 < stored.size() && next < table.size(); i += 2) {
    auto unit = get_u16(&stored[i]);
    // The stored units 0xFFFF, 0x0061, 0x0041 skip 97 entries and then set entry 0x61 to 0x41. A
    // 0xFFFF with no length after it is taken as a plain mapping.
    if (unit == 0xFFFF && i + 3 < stored.size()) {
      next += get_u16(&stored[i + 2]);  // a run of units that map to themselves
      i += 2;
      continue;
    }
    table[next++] = unit;
  }
  return table;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80)
      cp = c;
    else if ((c >> 5) == 6)
      len = 2, cp = c & 0x1F;
    else if ((c >> 4) == 14)
      len = 3, cp = c & 0x0F;
    else if ((c >> 3) == 30)
      len = 4, cp = c & 0x07;
    else
      len = 0;
    // Only one byte is given up on bad input, so decoding picks up again at the next valid lead
    // byte.
    if (len == 0 || i + len > s.size()) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        // The reverse of the split above: 0xD83D and 0xDE00 join to U+1F600, and the extra
        // increment consumes the low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else {
        continue;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace ventoy::exfat

namespace ventoy {

bool valid_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  auto units = exfat::utf8_to_utf16(name);
  // The limit is on UTF-16 units: a character beyond U+FFFF counts as two, whatever its length in
  // UTF-8.
  if (units.empty() || units.size() > 255) return false;
  for (char16_t u : units) {
    if (u < 0x20 || u == 0x7F) return false;
    if (std::u16string_view{u"\"*/:<>?\\|"}.find(u) != std::u16string_view::npos) return false;
  }
  return true;
}

}  // namespace ventoy
