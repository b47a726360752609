/*
 * Copies text while checking it as UTF-8, putting U+FFFD in place of what does not decode.
 */
#include "utils/utf8.hpp"

#include <cstdint>

namespace tessery::utils {
namespace {

// Length of the valid sequence starting at `s[i]`, or 0 when it is not one.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point allowed per length, which rejects overlong forms: C0 AF decodes to 0x2F,
  // below 0x80. Surrogates are refused too.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto n = valid_sequence(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips one byte only, so valid text right after a bad byte survives; a cut-off E2 82 gives
      // two replacements.
      ++i;
    }
  }
  return out;
}

}  // namespace tessery::utils
