#include "hid/protocol.hpp"

#include "hid/keys.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessery::hid {
namespace {

struct Case {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::optional<HidMessage> expected;
};

MouseEvent mouse(MouseEventType t, int x = 0, int y = 0, std::optional<MouseButton> b = {},
                 std::int8_t s = 0) {
  return {t, x, y, b, s};
}

// The reference for every client of the protocol: encoded messages and what they yield.
const std::vector<Case> kCases = {
    {"key A down, no modifiers",
     {0x01, 0x00, 0x04, 0x00},
     KeyboardEvent{KeyEventType::down, 0x00, 0}},
    {"key A up, left shift", {0x01, 0x01, 0x04, 0x02}, KeyboardEvent{KeyEventType::up, 0x02, 0}},
    {"Enter down, ctrl+alt", {0x01, 0x00, 0x28, 0x05}, KeyboardEvent{KeyEventType::down, 0x05, 36}},
    {"CapsLock", {0x01, 0x00, 0x39, 0x00}, KeyboardEvent{KeyEventType::down, 0, kCapsLockKey}},
    {"F24", {0x01, 0x00, 0x73, 0x00}, KeyboardEvent{KeyEventType::down, 0, 108}},
    {"right meta, all modifiers",
     {0x01, 0x00, 0xE7, 0xFF},
     KeyboardEvent{KeyEventType::down, 0xFF, 116}},
    {"relative move (-1, 300)",
     {0x02, 0x00, 0xFF, 0xFF, 0x2C, 0x01, 0x00},
     mouse(MouseEventType::move, -1, 300)},
    {"relative move (-32768, 32767)",
     {0x02, 0x00, 0x00, 0x80, 0xFF, 0x7F, 0x00},
     mouse(MouseEventType::move, -32768, 32767)},
    {"absolute move (16384, 32767)",
     {0x02, 0x01, 0x00, 0x40, 0xFF, 0x7F, 0x00},
     mouse(MouseEventType::move_abs, 16384, 32767)},
    {"left down",
     {0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00},
     mouse(MouseEventType::down, 0, 0, MouseButton::left)},
    {"forward up",
     {0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x04},
     mouse(MouseEventType::up, 0, 0, MouseButton::forward)},
    {"scroll -3",
     {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFD},
     mouse(MouseEventType::scroll, 0, 0, {}, -3)},
    {"consumer volume up", {0x03, 0xE9, 0x00}, ConsumerEvent{0x00E9}},
    {"consumer AC home", {0x03, 0x23, 0x02}, ConsumerEvent{0x0223}},
    // Refused: another kind, another length, a field out of range.
    {"empty", {}, std::nullopt},
    {"unknown kind", {0x09, 0x00, 0x04, 0x00}, std::nullopt},
    {"kind 0", {0x00}, std::nullopt},
    {"keyboard too short", {0x01, 0x00, 0x04}, std::nullopt},
    {"keyboard too long", {0x01, 0x00, 0x04, 0x00, 0x00}, std::nullopt},
    {"keyboard event type 2", {0x01, 0x02, 0x04, 0x00}, std::nullopt},
    {"keyboard usage without key (0x32)", {0x01, 0x00, 0x32, 0x00}, std::nullopt},
    {"keyboard usage 0", {0x01, 0x00, 0x00, 0x00}, std::nullopt},
    {"keyboard usage 0xE8", {0x01, 0x00, 0xE8, 0x00}, std::nullopt},
    {"mouse too short", {0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
    {"mouse event type 5", {0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
    {"absolute x above 32767", {0x02, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00}, std::nullopt},
    {"absolute y above 32767", {0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00}, std::nullopt},
    {"button 5", {0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x05}, std::nullopt},
    {"consumer too long", {0x03, 0xE9, 0x00, 0x00}, std::nullopt},
    {"consumer too short", {0x03, 0xE9}, std::nullopt},
};

TEST(BinaryHidProtocol, MessagesYieldTheirEvents) {
  for (const auto& c : kCases) {
    auto parsed = parse_datachannel_hid(c.bytes);
    EXPECT_EQ(parsed, c.expected) << c.name;
  }
}

TEST(CanonicalKeys, IndexAndUsageAreInversesOverAllKeys) {
  std::size_t keys = 0;
  for (unsigned usage = 0; usage < 256; ++usage) {
    auto index = canonical_key_index(static_cast<std::uint8_t>(usage));
    if (index == kNoKey) continue;
    ++keys;
    EXPECT_EQ(canonical_key_usage(index), usage);
  }
  EXPECT_EQ(keys, kCanonicalKeyCount);
  for (std::uint8_t i = 0; i < kCanonicalKeyCount; ++i)
    EXPECT_EQ(canonical_key_index(canonical_key_usage(i)), i);
  // Landmarks of the table: the gap at 0x32, the keypad, F13, the modifiers.
  EXPECT_EQ(canonical_key_usage(45), 0x31);
  EXPECT_EQ(canonical_key_usage(46), 0x33);
  EXPECT_EQ(canonical_key_usage(78), 0x53);
  EXPECT_EQ(canonical_key_usage(96), 0x65);
  EXPECT_EQ(canonical_key_usage(97), 0x68);
  EXPECT_EQ(canonical_key_usage(kFirstModifierKey), 0xE0);
  EXPECT_EQ(canonical_key_usage(kNoKey), 0);
}

}  // namespace
}  // namespace tessery::hid
