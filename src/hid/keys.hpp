#pragma once

#include <cstdint>

namespace tessery::hid {

/// The program's own key numbering, shared by the HID protocol, the back-ends and RustDesk.
/// Indexes 0..116 are keys; 109..116 are the eight modifier keys in HID modifier-bit order.
inline constexpr std::uint8_t kCanonicalKeyCount = 117;
inline constexpr std::uint8_t kNoKey = kCanonicalKeyCount;
inline constexpr std::uint8_t kFirstModifierKey = 109;
inline constexpr std::uint8_t kCapsLockKey = 52;

/// HID keyboard usage -> key index; kNoKey for a usage that is not one of our keys.
std::uint8_t canonical_key_index(std::uint8_t usage) noexcept;
/// Key index -> HID keyboard usage; 0 for kNoKey and above.
std::uint8_t canonical_key_usage(std::uint8_t index) noexcept;

}  // namespace tessery::hid
