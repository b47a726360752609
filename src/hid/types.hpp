#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tessery::hid {

enum class KeyEventType : std::uint8_t { down = 0, up = 1 };

struct KeyboardEvent {
  KeyEventType type = KeyEventType::down;
  std::uint8_t modifiers = 0;  // bit 0 left Control .. bit 7 right Meta
  std::uint8_t key = 0;        // CanonicalKey index
  friend bool operator==(const KeyboardEvent&, const KeyboardEvent&) = default;
};

enum class MouseEventType : std::uint8_t { move = 0, move_abs = 1, down = 2, up = 3, scroll = 4 };
enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2, back = 3, forward = 4 };

/// The button's bit in a mouse report.
constexpr std::uint8_t button_bit(MouseButton b) noexcept {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(b));
}

struct MouseEvent {
  MouseEventType type = MouseEventType::move;
  std::int32_t x = 0;  // relative delta for move, 0..32767 for move_abs
  std::int32_t y = 0;
  std::optional<MouseButton> button;
  std::int8_t scroll = 0;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct ConsumerEvent {
  std::uint16_t usage = 0;
  friend bool operator==(const ConsumerEvent&, const ConsumerEvent&) = default;
};

struct ResetEvent {
  friend bool operator==(const ResetEvent&, const ResetEvent&) = default;
};

/// The queued unit: a small value that owns no heap memory.
using HidEvent = std::variant<KeyboardEvent, MouseEvent, ConsumerEvent, ResetEvent>;

struct LedState {
  bool num_lock = false;
  bool caps_lock = false;
  bool scroll_lock = false;
  bool compose = false;
  bool kana = false;
  friend bool operator==(const LedState&, const LedState&) = default;
};

/// The LED output report byte of a boot keyboard (bits 0..4).
constexpr LedState led_state_from_byte(std::uint8_t b) noexcept {
  return {(b & 0x01) != 0, (b & 0x02) != 0, (b & 0x04) != 0, (b & 0x08) != 0, (b & 0x10) != 0};
}

using ScreenResolution = std::pair<std::uint32_t, std::uint32_t>;

struct HidBackendStatus {
  std::optional<std::string> device;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<ScreenResolution> screen_resolution;
  bool initialized = false;
  bool online = false;
  bool supports_absolute_mouse = false;
  bool keyboard_leds_enabled = false;
  LedState led_state;
  friend bool operator==(const HidBackendStatus&, const HidBackendStatus&) = default;
};

}  // namespace tessery::hid
