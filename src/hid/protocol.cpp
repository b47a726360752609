#include "hid/protocol.hpp"

#include "hid/keys.hpp"

namespace tessery::hid {
namespace {

constexpr std::int32_t kAbsMax = 32767;

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::optional<HidMessage> parse_keyboard(std::span<const std::uint8_t> b) noexcept {
  if (b.size() != 4 || b[1] > 1) return std::nullopt;
  auto key = canonical_key_index(b[2]);
  if (key == kNoKey) return std::nullopt;
  return KeyboardEvent{static_cast<KeyEventType>(b[1]), b[3], key};
}

std::optional<HidMessage> parse_mouse(std::span<const std::uint8_t> b) noexcept {
  if (b.size() != 7 || b[1] > 4) return std::nullopt;
  MouseEvent e;
  e.type = static_cast<MouseEventType>(b[1]);
  switch (e.type) {
    case MouseEventType::move:
      e.x = static_cast<std::int16_t>(le16(b, 2));
      e.y = static_cast<std::int16_t>(le16(b, 4));
      break;
    case MouseEventType::move_abs:
      e.x = le16(b, 2);
      e.y = le16(b, 4);
      if (e.x > kAbsMax || e.y > kAbsMax) return std::nullopt;
      break;
    case MouseEventType::down:
    case MouseEventType::up:
      if (b[6] > static_cast<std::uint8_t>(MouseButton::forward)) return std::nullopt;
      e.button = static_cast<MouseButton>(b[6]);
      break;
    case MouseEventType::scroll:
      e.scroll = static_cast<std::int8_t>(b[6]);
      break;
  }
  return e;
}

}  // namespace

std::optional<HidMessage> parse_datachannel_hid(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  switch (bytes[0]) {
    case 1:
      return parse_keyboard(bytes);
    case 2:
      return parse_mouse(bytes);
    case 3:
      if (bytes.size() != 3) return std::nullopt;
      return ConsumerEvent{le16(bytes, 1)};
    default:
      return std::nullopt;
  }
}

}  // namespace tessery::hid
