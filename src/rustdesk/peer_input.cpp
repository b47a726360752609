#include "rustdesk/peer_input.hpp"

#include "hid/keys.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessery::rustdesk {
namespace {

using pb::ControlKey;

constexpr std::uint8_t kLeftControl = 1 << 0;
constexpr std::uint8_t kLeftShift = 1 << 1;
constexpr std::uint8_t kLeftAlt = 1 << 2;
constexpr std::uint8_t kLeftMeta = 1 << 3;
constexpr std::uint8_t kRightControl = 1 << 4;
constexpr std::uint8_t kRightShift = 1 << 5;
constexpr std::uint8_t kRightAlt = 1 << 6;

/// A HID usage, and whether the key needs Shift on a US layout.
struct Usage {
  std::uint8_t usage = 0;
  bool shift = false;
};

bool is_modifier_key(int key) {
  switch (key) {
    case ControlKey::Alt:
    case ControlKey::Control:
    case ControlKey::Meta:
    case ControlKey::Shift:
    case ControlKey::RShift:
    case ControlKey::RControl:
    case ControlKey::RAlt:
      return true;
    default:
      return false;
  }
}

std::uint8_t modifier_flags(const pb::PeerKeyEvent& event) {
  if (event.key_case() == pb::PeerKeyEvent::kControlKey && is_modifier_key(event.control_key()))
    return 0;
  std::uint8_t flags = 0;
  for (int m : event.modifiers()) {
    switch (m) {
      case ControlKey::Control:
        flags |= kLeftControl;
        break;
      case ControlKey::Shift:
        flags |= kLeftShift;
        break;
      case ControlKey::Alt:
        flags |= kLeftAlt;
        break;
      case ControlKey::Meta:
        flags |= kLeftMeta;
        break;
      case ControlKey::RControl:
        flags |= kRightControl;
        break;
      case ControlKey::RShift:
        flags |= kRightShift;
        break;
      case ControlKey::RAlt:
        flags |= kRightAlt;
        break;
      default:
        break;  // CapsLock, NumLock and the rest carry no modifier bit
    }
  }
  return flags;
}

std::optional<std::uint8_t> control_key_usage(int key) {
  if (key >= ControlKey::F2 && key <= ControlKey::F9) return 59 + (key - ControlKey::F2);
  if (key >= ControlKey::Numpad1 && key <= ControlKey::Numpad9)
    return 89 + (key - ControlKey::Numpad1);
  switch (key) {
    case ControlKey::Alt:
      return 226;
    case ControlKey::Backspace:
      return 42;
    case ControlKey::CapsLock:
      return 57;
    case ControlKey::Control:
      return 224;
    case ControlKey::Delete:
      return 76;
    case ControlKey::DownArrow:
      return 81;
    case ControlKey::End:
      return 77;
    case ControlKey::Escape:
      return 41;
    case ControlKey::F1:
      return 58;
    case ControlKey::F10:
      return 67;
    case ControlKey::F11:
      return 68;
    case ControlKey::F12:
      return 69;
    case ControlKey::Home:
      return 74;
    case ControlKey::LeftArrow:
      return 80;
    case ControlKey::Meta:
      return 227;
    case ControlKey::PageDown:
      return 78;
    case ControlKey::PageUp:
      return 75;
    case ControlKey::Return:
      return 40;
    case ControlKey::RightArrow:
      return 79;
    case ControlKey::Shift:
      return 225;
    case ControlKey::Space:
      return 44;
    case ControlKey::Tab:
      return 43;
    case ControlKey::UpArrow:
      return 82;
    case ControlKey::Numpad0:
      return 98;
    case ControlKey::Pause:
      return 72;
    case ControlKey::Insert:
      return 73;
    case ControlKey::Scroll:
      return 71;
    case ControlKey::NumLock:
      return 83;
    case ControlKey::Multiply:
      return 85;
    case ControlKey::Add:
      return 87;
    case ControlKey::Subtract:
      return 86;
    case ControlKey::Decimal:
      return 99;
    case ControlKey::Divide:
      return 84;
    case ControlKey::NumpadEnter:
      return 88;
    case ControlKey::RShift:
      return 229;
    case ControlKey::RControl:
      return 228;
    case ControlKey::RAlt:
      return 230;
    default:
      return std::nullopt;
  }
}

/// The 21 shifted symbols of a US keyboard, on their unshifted keys.
std::optional<std::uint8_t> shifted_symbol_usage(std::uint32_t c) {
  switch (c) {
    case '!':
      return 30;
    case '@':
      return 31;
    case '#':
      return 32;
    case '$':
      return 33;
    case '%':
      return 34;
    case '^':
      return 35;
    case '&':
      return 36;
    case '*':
      return 37;
    case '(':
      return 38;
    case ')':
      return 39;
    case '_':
      return 45;
    case '+':
      return 46;
    case '{':
      return 47;
    case '}':
      return 48;
    case '|':
      return 49;
    case ':':
      return 51;
    case '"':
      return 52;
    case '~':
      return 53;
    case '<':
      return 54;
    case '>':
      return 55;
    case '?':
      return 56;
    default:
      return std::nullopt;
  }
}

/// Control and punctuation characters on their unshifted keys.
std::optional<std::uint8_t> plain_character_usage(std::uint32_t c) {
  if (c >= '1' && c <= '9') return static_cast<std::uint8_t>(c - 19);
  switch (c) {
    case 8:
      return 42;
    case 9:
      return 43;
    case 10:
    case 13:
      return 40;
    case 27:
      return 41;
    case ' ':
      return 44;
    case '\'':
      return 52;
    case ',':
      return 54;
    case '-':
      return 45;
    case '.':
      return 55;
    case '/':
      return 56;
    case '0':
      return 39;
    case ';':
      return 51;
    case '=':
      return 46;
    case '[':
      return 47;
    case '\\':
      return 49;
    case ']':
      return 48;
    case '`':
      return 53;
    case 127:
      return 76;
    default:
      return std::nullopt;
  }
}

std::optional<Usage> unicode_usage(std::uint32_t c) {
  if (c >= 'a' && c <= 'z') return Usage{static_cast<std::uint8_t>(c - 93)};
  if (c >= 'A' && c <= 'Z') return Usage{static_cast<std::uint8_t>(c - 61), true};
  if (auto u = plain_character_usage(c)) return Usage{*u};
  if (auto u = shifted_symbol_usage(c)) return Usage{*u, true};
  return std::nullopt;
}

std::optional<std::uint8_t> windows_vk_usage(std::uint32_t c) {
  if (c >= 112 && c <= 123) return static_cast<std::uint8_t>(58 + (c - 112));
  switch (c) {
    case 19:
      return 72;
    case 20:
      return 57;
    case 33:
      return 75;
    case 34:
      return 78;
    case 35:
      return 77;
    case 36:
      return 74;
    case 37:
      return 80;
    case 38:
      return 82;
    case 40:
      return 81;
    case 144:
      return 83;
    case 145:
      return 71;
    case 186:
      return 51;
    case 187:
      return 46;
    case 188:
      return 54;
    case 189:
      return 45;
    case 190:
      return 55;
    case 191:
      return 56;
    case 192:
      return 53;
    case 219:
      return 47;
    case 220:
      return 49;
    case 221:
      return 48;
    case 222:
      return 52;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint8_t> x11_usage(std::uint32_t c) {
  if (c == 11 || c == 12 || (c >= 14 && c <= 18)) return static_cast<std::uint8_t>(c + 20);
  switch (c) {
    case 21:
      return 46;
    case 24:
      return 20;
    case 25:
      return 26;
    case 26:
      return 8;
    case 28:
      return 23;
    case 29:
      return 28;
    case 30:
      return 24;
    case 31:
      return 12;
    case 41:
      return 9;
    case 42:
      return 10;
    case 43:
      return 11;
    case 58:
      return 16;
    case 60:
      return 55;
    default:
      return std::nullopt;
  }
}

std::optional<Usage> chr_usage(std::uint32_t c, bool map_mode) {
  if (!map_mode)
    if (auto u = shifted_symbol_usage(c)) return Usage{*u, true};
  if (c >= 'a' && c <= 'z') return Usage{static_cast<std::uint8_t>(c - 93)};
  if (c >= 'A' && c <= 'Z') return Usage{static_cast<std::uint8_t>(c - 61)};
  if (auto u = plain_character_usage(c)) return Usage{*u};
  if (auto u = windows_vk_usage(c)) return Usage{*u};
  if (auto u = x11_usage(c)) return Usage{*u};
  return std::nullopt;
}

std::optional<Usage> key_usage(const pb::PeerKeyEvent& event) {
  switch (event.key_case()) {
    case pb::PeerKeyEvent::kControlKey:
      if (auto u = control_key_usage(event.control_key())) return Usage{*u};
      return std::nullopt;
    case pb::PeerKeyEvent::kUnicode:
      return unicode_usage(event.unicode());
    case pb::PeerKeyEvent::kChr:
      return chr_usage(event.chr(), event.value_9() == 1);
    default:
      return std::nullopt;  // sequences and hotkeys have no single key
  }
}

}  // namespace

std::vector<hid::KeyboardEvent> key_event_to_hid(const pb::PeerKeyEvent& event) {
  auto usage = key_usage(event);
  if (!usage) return {};
  auto key = hid::canonical_key_index(usage->usage);
  if (key == hid::kNoKey) return {};
  std::uint8_t flags = modifier_flags(event);
  std::uint8_t up_flags = flags;
  if (usage->shift && !(flags & (kLeftShift | kRightShift)))
    flags |= kLeftShift;
  else
    up_flags = flags;
  using hid::KeyEventType;
  if (!event.press()) return {{event.down() ? KeyEventType::down : KeyEventType::up, flags, key}};
  return {{KeyEventType::down, flags, key}, {KeyEventType::up, up_flags, key}};
}

std::string control_key_text(int key) {
  if (pb::ControlKey_IsValid(key)) return pb::ControlKey_Name(static_cast<ControlKey>(key));
  return std::to_string(key);
}

std::string key_text(const pb::PeerKeyEvent& event) {
  switch (event.key_case()) {
    case pb::PeerKeyEvent::kControlKey:
      return fmt::format("Some(ControlKey({}))", control_key_text(event.control_key()));
    case pb::PeerKeyEvent::kChr:
      return fmt::format("Some(Chr({}))", event.chr());
    case pb::PeerKeyEvent::kUnicode:
      return fmt::format("Some(Unicode({}))", event.unicode());
    case pb::PeerKeyEvent::kSeq:
      return fmt::format("Some(Seq({:?}))", event.seq());
    case pb::PeerKeyEvent::kWin2WinHotkey:
      return fmt::format("Some(Win2winHotkey({}))", event.win2win_hotkey());
    default:
      return "None";
  }
}

std::string control_keys_text(const google::protobuf::RepeatedField<int>& keys) {
  std::string out = "[";
  for (int key : keys) {
    if (out.size() > 1) out += ", ";
    out += control_key_text(key);
  }
  return out + "]";
}

std::vector<hid::MouseEvent> mouse_event_to_hid(const pb::PeerMouseEvent& event,
                                                std::uint32_t width, std::uint32_t height) {
  using hid::MouseEventType;
  const int buttons = event.event_code() >> 3;
  auto scale = [](std::int32_t v, std::uint32_t size) {
    std::int64_t extent = size < 2 ? 1 : size;
    std::int64_t scaled = std::int64_t{std::max(v, 0)} * 32767 / extent;
    return static_cast<std::int32_t>(std::min<std::int64_t>(scaled, 32767));
  };
  switch (mouse_event_type(event)) {
    case 0:
      return {{MouseEventType::move_abs, scale(event.x(), width), scale(event.y(), height)}};
    case 1:
    case 2: {
      std::optional<hid::MouseButton> button;
      if (buttons == 1)
        button = hid::MouseButton::left;
      else if (buttons == 2)
        button = hid::MouseButton::right;
      else if (buttons == 4)
        button = hid::MouseButton::middle;
      if (!button) return {};
      return {
          {mouse_event_type(event) == 1 ? MouseEventType::down : MouseEventType::up, 0, 0, button}};
    }
    case 3:
      // A horizontal wheel comes with y = 0: it is no vertical scroll.
      if (event.y() == 0) return {};
      return {{MouseEventType::scroll, 0, 0, std::nullopt,
               static_cast<std::int8_t>(event.y() > 0 ? 1 : -1)}};
    case 5:
      return {{MouseEventType::move, event.x(), event.y()}};
    default:
      return {};
  }
}

}  // namespace tessery::rustdesk
