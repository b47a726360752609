/*
 * Picks out or drops NAL units of an H.264 access unit, telling them apart by the low five bits of
 * the header byte: 0x67 & 0x1f is 7, an SPS.
 */
#include "video/codec/h264_bitstream.hpp"

namespace tessery::video::codec {

std::pair<std::optional<Bytes>, std::optional<Bytes>> extract_h264_parameter_sets(
    std::span<const std::uint8_t> au) {
  std::optional<Bytes> sps, pps;
  for_each_nal_unit(au, [&](std::size_t, std::size_t begin, std::size_t end) {
    int type = au[begin] & 0x1f;
    if (type == 7) sps.emplace(au.begin() + begin, au.begin() + end);
    if (type == 8) pps.emplace(au.begin() + begin, au.begin() + end);
  });
  return {std::move(sps), std::move(pps)};
}

Bytes strip_h264_aud_and_filler(std::span<const std::uint8_t> au) {
  if (au.empty()) return {};
  Bytes out;
  out.reserve(au.size());
  for_each_nal_unit(au, [&](std::size_t code, std::size_t begin, std::size_t end) {
    int type = au[begin] & 0x1f;
    // Copies from code rather than begin, so the start code goes along.
    if (type != 9 && type != 12) out.insert(out.end(), au.begin() + code, au.begin() + end);
  });
  // Reached when the input holds only units of types 9 and 12, or no unit at all.
  if (out.empty()) return Bytes(au.begin(), au.end());
  return out;
}

}  // namespace tessery::video::codec
