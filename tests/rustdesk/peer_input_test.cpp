#include "rustdesk/peer_input.hpp"

#include "hid/keys.hpp"

#include <gtest/gtest.h>

namespace tessery::rustdesk {
namespace {

using hid::KeyboardEvent;
using hid::KeyEventType;
using hid::MouseButton;
using hid::MouseEvent;
using hid::MouseEventType;

std::uint8_t key(std::uint8_t usage) { return hid::canonical_key_index(usage); }

pb::PeerKeyEvent unicode(std::uint32_t c, bool press = true) {
  pb::PeerKeyEvent e;
  e.set_unicode(c);
  e.set_press(press);
  return e;
}

TEST(PeerKeyTest, FullClickOfACapitalAddsShiftToTheDownOnly) {
  EXPECT_EQ(key_event_to_hid(unicode('A')),
            (std::vector<KeyboardEvent>{{KeyEventType::down, 0x02, key(0x04)},
                                        {KeyEventType::up, 0x00, key(0x04)}}));
  auto held = unicode('A');
  held.add_modifiers(pb::ControlKey::Shift);
  EXPECT_EQ(key_event_to_hid(held),
            (std::vector<KeyboardEvent>{{KeyEventType::down, 0x02, key(0x04)},
                                        {KeyEventType::up, 0x02, key(0x04)}}));
}

TEST(PeerKeyTest, KeyUnionsMapToUsages) {
  struct Case {
    const char* what;
    pb::PeerKeyEvent event;
    std::optional<std::uint8_t> usage;  // none: no event
    std::uint8_t modifiers;
  };
  auto chr = [](std::uint32_t c, int mode = 0) {
    pb::PeerKeyEvent e;
    e.set_chr(c);
    e.set_down(true);
    e.set_value_9(mode);
    return e;
  };
  auto control = [](pb::ControlKey k, std::vector<pb::ControlKey> mods = {}) {
    pb::PeerKeyEvent e;
    e.set_control_key(k);
    e.set_down(true);
    for (auto m : mods) e.add_modifiers(m);
    return e;
  };
  pb::PeerKeyEvent seq;
  seq.set_seq("abc");
  std::vector<Case> cases = {
      {"chr '!' outside map mode is Shift+1", chr(33), 0x1E, 0x02},
      {"chr 33 in map mode is PageUp", chr(33, 1), 75, 0},
      {"chr 19 is Pause", chr(19), 72, 0},
      {"chr 65 is a without Shift", chr(65), 0x04, 0},
      {"F5", control(pb::ControlKey::F5), 62, 0},
      {"Numpad0", control(pb::ControlKey::Numpad0), 98, 0},
      {"Shift key ignores the modifier list",
       control(pb::ControlKey::Shift, {pb::ControlKey::Control}), 225, 0},
      {"Delete with Control and RAlt",
       control(pb::ControlKey::Delete, {pb::ControlKey::Control, pb::ControlKey::RAlt}), 76, 0x41},
      {"Kana has no key", control(pb::ControlKey::Kana), std::nullopt, 0},
      {"CtrlAltDel has no key", control(pb::ControlKey::CtrlAltDel), std::nullopt, 0},
      {"a sequence has no key", seq, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto events = key_event_to_hid(c.event);
    if (!c.usage) {
      EXPECT_TRUE(events.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0], (KeyboardEvent{KeyEventType::down, c.modifiers, key(*c.usage)})) << c.what;
  }
}

// The key and modifier forms of the key-event log line, for events as they arrive (arm 15).
TEST(PeerKeyTest, LogFormsNameTheKeyOrGiveItsNumber) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> event;  // the PeerKeyEvent's bytes
    const char* key;
    const char* modifiers;
  };
  const Case cases[] = {
      {"no key", {0x08, 0x01}, "None", "[]"},
      {"a named control key", {0x18, 0x01}, "Some(ControlKey(Alt))", "[]"},
      {"80 has no name", {0x18, 0x50}, "Some(ControlKey(80))", "[]"},
      {"100 and 101 have one", {0x18, 0x64}, "Some(ControlKey(CtrlAltDel))", "[]"},
      {"a negative one",
       {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "Some(ControlKey(-1))",
       "[]"},
      {"modifiers, named or not",
       {0x20, 0x61, 0x42, 0x03, 0x1D, 0x50, 0x66},
       "Some(Chr(97))",
       "[Shift, 80, 102]"},
      {"a present Chr of 0", {0x20, 0x00}, "Some(Chr(0))", "[]"},
      {"Unicode", {0x28, 0xE9, 0x01}, "Some(Unicode(233))", "[]"},
      {"a sequence, quoted", {0x32, 0x03, 'a', '"', '\n'}, "Some(Seq(\"a\\\"\\n\"))", "[]"},
      {"a hotkey", {0x38, 0x05}, "Some(Win2winHotkey(5))", "[]"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> wire{0x7A, static_cast<std::uint8_t>(c.event.size())};
    wire.insert(wire.end(), c.event.begin(), c.event.end());
    auto message = parse_peer_message(wire);
    ASSERT_TRUE(message) << c.what;
    EXPECT_EQ(key_text(message->key_event()), c.key) << c.what;
    EXPECT_EQ(control_keys_text(message->key_event().modifiers()), c.modifiers) << c.what;
  }
  EXPECT_EQ(control_key_text(101), "LockScreen");
  EXPECT_EQ(control_key_text(99), "99");
}

pb::PeerMouseEvent mouse(int mask, int x = 0, int y = 0) {
  pb::PeerMouseEvent e;
  e.set_event_code(mask);
  e.set_x(x);
  e.set_y(y);
  return e;
}

TEST(PeerMouseTest, EventsByMask) {
  struct Case {
    const char* what;
    pb::PeerMouseEvent event;
    std::vector<MouseEvent> expected;
  };
  std::vector<Case> cases = {
      {"centre of 1920x1080", mouse(0, 960, 540), {{MouseEventType::move_abs, 16383, 16383}}},
      {"negative clamps to 0", mouse(0, -5, 10), {{MouseEventType::move_abs, 0, 303}}},
      {"beyond the display clamps to 32767",
       mouse(0, 4000, 2000),
       {{MouseEventType::move_abs, 32767, 32767}}},
      {"left down", mouse(9), {{MouseEventType::down, 0, 0, MouseButton::left}}},
      {"right up", mouse(18), {{MouseEventType::up, 0, 0, MouseButton::right}}},
      {"middle down", mouse(33), {{MouseEventType::down, 0, 0, MouseButton::middle}}},
      {"back is not a button here", mouse(65), {}},
      {"wheel up", mouse(3, 0, 2), {{MouseEventType::scroll, 0, 0, std::nullopt, 1}}},
      {"wheel down", mouse(3, 0, -1), {{MouseEventType::scroll, 0, 0, std::nullopt, -1}}},
      {"horizontal wheel scrolls nothing", mouse(3, 5, 0), {}},
      {"relative move", mouse(5, -7, 3), {{MouseEventType::move, -7, 3}}},
      {"type 4", mouse(4), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mouse_event_to_hid(c.event, 1920, 1080), c.expected) << c.what;
  EXPECT_EQ(mouse_event_to_hid(mouse(0, 1, 1), 0, 1),
            (std::vector<MouseEvent>{{MouseEventType::move_abs, 32767, 32767}}));
}

}  // namespace
}  // namespace tessery::rustdesk
