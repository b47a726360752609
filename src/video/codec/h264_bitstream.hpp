#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tessery::video::codec {

using Bytes = std::vector<std::uint8_t>;

/// The last SPS and the last PPS of an Annex-B access unit, each a whole NAL unit (header byte
/// included, start code excluded).
std::pair<std::optional<Bytes>, std::optional<Bytes>> extract_h264_parameter_sets(
    std::span<const std::uint8_t> access_unit);

/// The access unit without delimiters (type 9) and filler data (type 12); kept units keep their
/// own start codes. Returns an unchanged copy when nothing would be kept.
Bytes strip_h264_aud_and_filler(std::span<const std::uint8_t> access_unit);

/// Walks the NAL units of Annex-B data: `visit(start_code_begin, unit_begin, unit_end)`.
template <class Visit>
void for_each_nal_unit(std::span<const std::uint8_t> d, Visit visit) {
  const std::size_t n = d.size();
  auto code4 = [&](std::size_t i) {
    return i + 4 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
  };
  auto code3 = [&](std::size_t i) { return i + 3 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; };
  std::size_t p = 0;
  while (p < n) {
    std::size_t begin;
    if (code4(p)) begin = p + 4;
    else if (code3(p)) begin = p + 3;
    else {
      ++p;
      continue;
    }
    if (begin >= n) return;
    std::size_t end = n;
    for (std::size_t j = begin + 1; j + 3 <= n; ++j)
      if (code3(j) || code4(j)) {
        end = j;
        break;
      }
    visit(p, begin, end);
    p = end;
  }
}

}  // namespace tessery::video::codec
