#pragma once

#include "hid/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace tessery::hid {

/// One action of the binary HID protocol (HID WebSocket and WebRTC data channel).
using HidMessage = std::variant<KeyboardEvent, MouseEvent, ConsumerEvent>;

/// Little-endian messages, one per action:
///   01 t u m            keyboard: t 0 down / 1 up, u HID usage of a known key, m modifier bits
///   02 t x0 x1 y0 y1 b  mouse: t 0 move (signed deltas), 1 move_abs (0..32767), 2 down, 3 up
///                       (b button 0..4), 4 scroll (b signed wheel)
///   03 c0 c1            consumer: 16-bit usage
/// Nullopt for another kind, another length or a field out of range.
std::optional<HidMessage> parse_datachannel_hid(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace tessery::hid
