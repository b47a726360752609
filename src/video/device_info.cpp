/*
 * Decodes V4L2 capability words into flags, picks the capture queue from them and converts bridge
 * kinds to and from text.
 */
#include "video/device_info.hpp"

namespace tessery::video {
namespace {
constexpr std::uint32_t kCapDeviceCaps = 0x80000000u;
}

std::uint32_t DeviceCapabilities::effective_bits(std::uint32_t capabilities,
                                                 std::uint32_t device_caps) {
  // With bit 31 set, the second word describes this node and the first the whole device. For
  // 0x84000003 and 0x04000001 the second counts: capture and streaming are true, output is false
  // although the first word has bit 1.
  return (capabilities & kCapDeviceCaps) ? device_caps : capabilities;
}

DeviceCapabilities DeviceCapabilities::from_bits(std::uint32_t capabilities,
                                                 std::uint32_t device_caps) {
  auto bits = effective_bits(capabilities, device_caps);
  auto bit = [bits](int n) { return (bits >> n & 1u) != 0; };
  return {.video_capture = bit(0),
          .video_capture_mplane = bit(12),
          .video_output = bit(1),
          .streaming = bit(26),
          .read_write = bit(24)};
}

std::uint32_t capture_queue_type(const DeviceCapabilities& caps) {
  if (caps.video_capture) return 1;
  if (caps.video_capture_mplane) return 9;
  return 0;
}

std::string_view bridge_kind_name(CsiBridgeKind kind) {
  switch (kind) {
    case CsiBridgeKind::Rk628:
      return "Rk628";
    case CsiBridgeKind::RkHdmirx:
      return "RkHdmirx";
    case CsiBridgeKind::Tc358743:
      return "Tc358743";
    case CsiBridgeKind::Unknown:
      break;
  }
  return "Unknown";
}

std::string bridge_kind_text(CsiBridgeKind kind) {
  std::string text(bridge_kind_name(kind));
  // Shifts ASCII capitals only, whatever the locale. The result must equal the literals in
  // bridge_kind_from_text, or a stored kind reads back as Unknown.
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

CsiBridgeKind bridge_kind_from_text(std::string_view text) {
  if (text == "rk628") return CsiBridgeKind::Rk628;
  if (text == "rkhdmirx") return CsiBridgeKind::RkHdmirx;
  if (text == "tc358743") return CsiBridgeKind::Tc358743;
  return CsiBridgeKind::Unknown;
}

}  // namespace tessery::video
