#include "hid/otg_backend.hpp"

#include "fakes/pty_node.hpp"
#include "hid/keys.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tessery::hid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

KeyboardEvent key(KeyEventType t, std::uint8_t usage, std::uint8_t modifiers = 0) {
  return {t, modifiers, canonical_key_index(usage)};
}
MouseEvent mouse(MouseEventType t, int x = 0, int y = 0, std::optional<MouseButton> b = {},
                 std::int8_t s = 0) {
  return {t, x, y, b, s};
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 2s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Four pty nodes standing in for hidg0..3 and a UDC whose state file the test controls.
class OtgBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tessery-otg-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "udc" / "fe980000.usb");
    set_udc_state("configured");
    for (int i = 0; i < 4; ++i)
      nodes_.push_back(
          std::make_unique<test::PtyNode>(root_ / "dev" / ("hidg" + std::to_string(i))));
  }
  void TearDown() override {
    backend_.reset();
    nodes_.clear();
    fs::remove_all(root_);
  }

  void set_udc_state(const char* state) {
    std::ofstream{root_ / "udc" / "fe980000.usb" / "state"} << state << "\n";
  }

  OtgBackend& start(bool leds = false) {
    OtgBackendConfig config;
    config.paths = {node(0).link(), node(1).link(), node(2).link(), node(3).link()};
    config.keyboard_leds = leds;
    config.udc_class = root_ / "udc";
    config.monitor_interval = 50ms;
    backend_ = std::make_unique<OtgBackend>(config);
    auto ok = backend_->init();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    return *backend_;
  }
  test::PtyNode& node(int i) { return *nodes_[static_cast<std::size_t>(i)]; }
  test::PtyNode& keyboard() { return node(0); }
  test::PtyNode& mouse_rel() { return node(1); }
  test::PtyNode& mouse_abs() { return node(2); }
  test::PtyNode& consumer() { return node(3); }

  fs::path root_;
  std::vector<std::unique_ptr<test::PtyNode>> nodes_;
  std::unique_ptr<OtgBackend> backend_;
};

TEST_F(OtgBackendTest, WritesExactReportsOnEachNode) {
  auto& b = start();
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x04, 0x02)));  // shift+A
  EXPECT_EQ(keyboard().read(8), (Bytes{0x02, 0, 0x04, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x05, 0x02)));
  EXPECT_EQ(keyboard().read(8), (Bytes{0x02, 0, 0x04, 0x05, 0, 0, 0, 0}));
  ASSERT_TRUE(
      b.send_keyboard(key(KeyEventType::up, 0x04, 0x00)));  // slots reorder, high usage first
  EXPECT_EQ(keyboard().read(8), (Bytes{0x00, 0, 0x05, 0, 0, 0, 0, 0}));
  // A modifier key sets its own bit whatever the event's flags say.
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0xE6, 0x00)));  // right Alt
  EXPECT_EQ(keyboard().read(8), (Bytes{0x40, 0, 0x05, 0, 0, 0, 0, 0}));

  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::move, 300, -500)));
  EXPECT_EQ(mouse_rel().read(4), (Bytes{0x00, 0x7F, 0x81, 0x00}));
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::move_abs, -5, 40000)));
  EXPECT_EQ(mouse_abs().read(6), (Bytes{0, 0x00, 0x00, 0xFF, 0x7F, 0}));
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::move_abs, 0x1234, 0x0102)));
  EXPECT_EQ(mouse_abs().read(6), (Bytes{0, 0x34, 0x12, 0x02, 0x01, 0}));
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::down, 0, 0, MouseButton::right)));
  EXPECT_EQ(mouse_rel().read(4), (Bytes{0x02, 0, 0, 0}));
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::scroll, 0, 0, {}, -2)));
  EXPECT_EQ(mouse_rel().read(4), (Bytes{0x02, 0, 0, 0xFE}));
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::up, 0, 0, MouseButton::right)));
  EXPECT_EQ(mouse_rel().read(4), (Bytes{0x00, 0, 0, 0}));
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::down)));  // no button: nothing
  EXPECT_TRUE(mouse_rel().quiet());

  ASSERT_TRUE(b.send_consumer({0x00E9}));  // press, then the release
  EXPECT_EQ(consumer().read(4), (Bytes{0xE9, 0x00, 0x00, 0x00}));
}

TEST_F(OtgBackendTest, SeventhKeyIsNotAddedAndOneUpReleasesRepeats) {
  auto& b = start();
  for (std::uint8_t usage = 0x04; usage < 0x0A; ++usage)
    ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, usage)));
  keyboard().drain();
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x0A)));
  EXPECT_EQ(keyboard().read(8), (Bytes{0, 0, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));
  ASSERT_TRUE(b.reset());
  keyboard().drain();
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x04)));
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x04)));
  EXPECT_EQ(keyboard().read(16), (Bytes{0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x04, 0, 0, 0, 0}));
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::up, 0x04)));
  EXPECT_EQ(keyboard().read(8), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(OtgBackendTest, ResetReleasesKeysAndButtons) {
  auto& b = start();
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x04, 0x01)));
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::down, 0, 0, MouseButton::left)));
  keyboard().drain();
  mouse_rel().drain();
  ASSERT_TRUE(b.reset());
  EXPECT_EQ(keyboard().read(8), Bytes(8, 0));
  EXPECT_EQ(mouse_rel().read(4), Bytes(4, 0));
  EXPECT_EQ(mouse_abs().read(6), Bytes(6, 0));
  // Buttons were cleared too: the next move carries none.
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::move, 1, 1)));
  EXPECT_EQ(mouse_rel().read(4), (Bytes{0, 1, 1, 0}));
}

// A host that stops reading: the report is dropped after the write wait, the call succeeds, the
// other nodes go on, and once the node takes data again the latest keyboard state is written,
// so the lost key-up does not leave the key held.
TEST_F(OtgBackendTest, StalledKeyboardDropsThenGetsLatestStateWhenItDrains) {
  auto& b = start();
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x04)));
  ASSERT_EQ(keyboard().read(8), (Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
  keyboard().stall();
  EXPECT_TRUE(b.send_keyboard(key(KeyEventType::up, 0x04)));  // dropped, not an error
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::move, 5, 0)));
  EXPECT_EQ(mouse_rel().read(4), (Bytes{0, 5, 0, 0}));

  Bytes seen;
  EXPECT_TRUE(eventually([&] {
    auto more = keyboard().drain();
    seen.insert(seen.end(), more.begin(), more.end());
    std::erase(seen, 0xEE);  // the filler that stalled the node
    return seen.size() >= 8;
  }));
  ASSERT_GE(seen.size(), 8u);
  EXPECT_EQ(Bytes(seen.end() - 8, seen.end()), Bytes(8, 0));
  EXPECT_TRUE(b.status().online);
}

TEST_F(OtgBackendTest, LedBytesFromTheHostShowInStatus) {
  auto& b = start(true);
  auto changes = b.subscribe_status();
  keyboard().write({0x03});  // num and caps lock
  EXPECT_TRUE(eventually([&] { return b.status().led_state.caps_lock; }));
  auto s = b.status();
  EXPECT_EQ(s.led_state, (LedState{true, true, false, false, false}));
  EXPECT_TRUE(s.keyboard_leds_enabled);
  EXPECT_TRUE(changes.has_changed());
  keyboard().write({0x14});  // scroll lock, kana
  EXPECT_TRUE(eventually([&] { return b.status().led_state.kana; }));
  EXPECT_EQ(b.status().led_state, (LedState{false, false, true, false, true}));
}

TEST_F(OtgBackendTest, StatusFollowsNodesAndUdcState) {
  auto& b = start();
  auto s = b.status();
  EXPECT_TRUE(s.initialized);
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.device, "fe980000.usb");
  EXPECT_TRUE(s.supports_absolute_mouse);

  fs::remove(consumer().link());
  s = b.status();
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.error_code, "enoent");
  EXPECT_EQ(s.error, "HID device node missing: " + consumer().link().string());
  auto sent = b.send_consumer({0xE9});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "HID error [otg]: Device not found: " + consumer().link().string() + " (code: enoent)");
  fs::create_symlink(consumer().slave_path(), consumer().link());
  EXPECT_TRUE(b.send_consumer({0xE9}));  // reopened
  EXPECT_TRUE(b.status().online);

  set_udc_state("  not attached \n");
  s = b.status();
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.error_code, "udc_not_configured");
  EXPECT_EQ(s.error, "UDC is not in configured state");
  fs::remove(root_ / "udc" / "fe980000.usb" / "state");  // unreadable counts as configured
  EXPECT_TRUE(b.status().online);
}

// An unplugged gadget: the node goes away under an open handle.
TEST_F(OtgBackendTest, VanishedNodeIsAnErrorThatOtherNodesSurvive) {
  auto& b = start();
  mouse_rel().hang_up();  // the pty's node disappears with its master
  auto sent = b.send_mouse(mouse(MouseEventType::move, 1, 0));
  ASSERT_FALSE(sent);
  ASSERT_NE(sent.error().hid_fields(), nullptr);
  EXPECT_EQ(sent.error().hid_fields()->error_code, "enoent");
  auto s = b.status();
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.error_code, "enoent");
  EXPECT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x04)));
  EXPECT_EQ(keyboard().read(8), (Bytes{0, 0, 0x04, 0, 0, 0, 0, 0}));
}

TEST_F(OtgBackendTest, InitFailsWithoutNodesAndShutdownReleasesFirst) {
  OtgBackendConfig none;
  none.udc_class = root_ / "udc";
  EXPECT_EQ(OtgBackend{none}.init().error().message(),
            "Internal error: No HID devices configured for OTG backend");
  OtgBackendConfig missing = none;
  missing.paths.keyboard = root_ / "dev" / "hidg9";
  missing.node_wait = 50ms;
  EXPECT_EQ(OtgBackend{missing}.init().error().message(),
            "Internal error: HID devices did not appear");

  auto& b = start();
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x04)));
  keyboard().drain();
  ASSERT_TRUE(b.shutdown());
  EXPECT_EQ(keyboard().read(8), Bytes(8, 0));
  EXPECT_FALSE(b.status().initialized);
  EXPECT_TRUE(b.init());  // may run again
}

}  // namespace
}  // namespace tessery::hid
