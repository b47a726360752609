/*
 * Turns numbers and raw bytes from the kernel into readable text. The functions share no state
 * beyond the constant errno table. A number without a known name still yields text, so callers can
 * put the result straight into an error message.
 */
#include "v4l2/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "errno_table.hpp"

namespace v4l2 {

std::string errno_text(int errnum) {
  for (std::size_t i = 0; i < detail::kErrnoRowCount; ++i)
    if (detail::kErrnoRows[i].number == errnum)
      return fmt::format("{}: {}", detail::kErrnoRows[i].name, detail::kErrnoRows[i].description);
  return fmt::format("Unknown error {}", errnum);
}

// Queue types count from 1, so type 1 is kNames[0] and type 14 is kNames[13]; 0 and 15 give
// Unknown(0) and Unknown(15).
std::string queue_type_name(unsigned type) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "VideoCapture",       "VideoOutput",       "VideoOverlay",    "VbiCapture",
      "VbiOutput",          "SlicedVbiCapture",  "SlicedVbiOutput", "VideoOutputOverlay",
      "VideoCaptureMplane", "VideoOutputMplane", "SdrCapture",      "SdrOutput",
      "MetaCapture",        "MetaOutput"};
  if (type >= 1 && type <= kNames.size()) return std::string(kNames[type - 1]);
  return fmt::format("Unknown({})", type);
}

std::string memory_type_name(unsigned memory) {
  static constexpr std::array<std::string_view, 4> kNames = {"Mmap", "UserPtr", "Overlay",
                                                             "DmaBuf"};
  if (memory >= 1 && memory <= kNames.size()) return std::string(kNames[memory - 1]);
  return fmt::format("Unknown({})", memory);
}

// The lowest byte is the first character: 0x56595559 splits into 59 55 59 56 and is shown as
// 0x56595559 (YUYV).
std::string fourcc_text(unsigned fourcc) {
  std::string chars;
  for (int i = 0; i < 4; ++i) chars += static_cast<char>(fourcc >> (8 * i) & 0xff);
  return fmt::format("0x{:08x} ({})", fourcc, chars);
}

std::string driver_text(const unsigned char* field, std::size_t size) {
  std::size_t end = 0;
  while (end < size && field[end] != 0) ++end;
  // A field with no terminating zero inside its size gives an empty string, not the unterminated
  // bytes.
  if (end == size) return {};
  std::string out;
  out.reserve(end);
  std::size_t i = 0;
  while (i < end) {
    unsigned char c = field[i];
    // The number of continuation bytes the lead byte announces; 99 marks a byte that cannot start
    // a sequence.
    std::size_t need = c < 0x80           ? 0
                       : (c >> 5) == 0x6  ? 1
                       : (c >> 4) == 0xe  ? 2
                       : (c >> 3) == 0x1e ? 3
                                          : 99;
    bool ok = need != 99;
    std::uint32_t cp = need == 0 ? c : need == 1 ? (c & 0x1f) : need == 2 ? (c & 0x0f) : (c & 0x07);
    std::size_t j = 1;
    for (; ok && j <= need; ++j) {
      if (i + j >= end || (field[i + j] & 0xc0) != 0x80) {
        ok = false;
        break;
      }
      cp = cp << 6 | (field[i + j] & 0x3f);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not valid UTF-8 either.
    if (ok && ((need == 1 && cp < 0x80) ||
               (need == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
               (need == 3 && (cp < 0x10000 || cp > 0x10ffff))))
      ok = false;
    if (ok) {
      out.append(reinterpret_cast<const char*>(field + i), need + 1);
      i += need + 1;
    } else {
      // One U+FFFD replaces the bad sequence. For E2 82 41, j stops at 2, so E2 and 82 are skipped
      // and 41 is read next as A.
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and the continuation bytes that belonged to it.
      i += std::max<std::size_t>(1, j);
    }
  }
  return out;
}

}  // namespace v4l2
