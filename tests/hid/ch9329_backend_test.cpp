#include "hid/ch9329_backend.hpp"

#include "fakes/fake_ch9329.hpp"
#include "hid/keys.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace tessery::hid {
namespace {

using namespace std::chrono_literals;
using Frame = test::FakeCh9329::Frame;
using Bytes = std::vector<std::uint8_t>;

KeyboardEvent key(KeyEventType t, std::uint8_t usage, std::uint8_t modifiers = 0) {
  return {t, modifiers, canonical_key_index(usage)};
}
MouseEvent mouse(MouseEventType t, int x = 0, int y = 0, std::optional<MouseButton> b = {},
                 std::int8_t s = 0) {
  return {t, x, y, b, s};
}

class Ch9329Test : public ::testing::Test {
 protected:
  Ch9329Backend& start() {
    Ch9329Config config;
    config.port = chip_.port().string();
    config.baudrate = 9600;
    config.answer_timeout = 200ms;
    config.reconnect_interval = 50ms;
    backend_ = std::make_unique<Ch9329Backend>(config);
    auto ok = backend_->init();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
    return *backend_;
  }
  test::FakeCh9329 chip_;
  std::unique_ptr<Ch9329Backend> backend_;
};

TEST(Ch9329Frame, IsHeaderAddressCommandLengthDataAndSum) {
  Bytes data{0x02, 0x00, 0x04, 0, 0, 0, 0, 0};
  EXPECT_EQ(ch9329_frame(0x02, data),
            (Bytes{0x57, 0xAB, 0x00, 0x02, 0x08, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0, 0x12}));
  EXPECT_EQ(ch9329_frame(0x01, {}), (Bytes{0x57, 0xAB, 0x00, 0x01, 0x00, 0x03}));
}

TEST_F(Ch9329Test, CommandsCarryTheReportsTheChipExpects) {
  chip_.set_leds(0x02);
  auto& b = start();
  EXPECT_TRUE(b.status().led_state.caps_lock);  // from the chip information read at init
  chip_.clear();
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x04, 0x02)));
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0xE0)));  // left Control: its bit only
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::move_abs, 32767, -20)));
  ASSERT_TRUE(b.send_mouse(
      mouse(MouseEventType::down, 0, 0, MouseButton::left)));  // absolute: at the last position
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::move, 300, -300)));
  ASSERT_TRUE(b.send_mouse(
      mouse(MouseEventType::up, 0, 0, MouseButton::left)));  // relative now: zero movement
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::scroll, 0, 0, {}, -1)));
  auto consumer = b.send_consumer({0xE9});
  ASSERT_FALSE(consumer);
  EXPECT_EQ(consumer.error().message(),
            "Bad request: Consumer control not supported by this backend");
  EXPECT_EQ(chip_.frames(), (std::vector<Frame>{
                                {0x02, {0x02, 0, 0x04, 0, 0, 0, 0, 0}},
                                {0x02, {0x03, 0, 0x04, 0, 0, 0, 0, 0}},
                                {0x04, {0x02, 0x00, 0xFF, 0x0F, 0x00, 0x00, 0x00}},
                                {0x04, {0x02, 0x01, 0xFF, 0x0F, 0x00, 0x00, 0x00}},
                                {0x05, {0x01, 0x01, 0x7F, 0x81, 0x00}},
                                {0x05, {0x01, 0x00, 0x00, 0x00, 0x00}},
                                {0x05, {0x01, 0x00, 0x00, 0x00, 0xFF}},
                            }));
  EXPECT_EQ(chip_.bad_frames(), 0u);
}

TEST_F(Ch9329Test, ResetReleasesKeyboardMouseAndMediaKeys) {
  auto& b = start();
  ASSERT_TRUE(b.send_keyboard(key(KeyEventType::down, 0x04)));
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::down, 0, 0, MouseButton::right)));
  chip_.clear();
  ASSERT_TRUE(b.reset());
  EXPECT_EQ(chip_.frames(), (std::vector<Frame>{
                                {0x02, Bytes(8, 0)},
                                {0x04, {0x02, 0, 0, 0, 0, 0, 0}},
                                {0x03, {0x02, 0, 0, 0}},
                            }));
}

TEST_F(Ch9329Test, ChipErrorsAndSilenceFailTheOperation) {
  auto& b = start();
  chip_.fail_command(0x02);
  auto refused = b.send_keyboard(key(KeyEventType::down, 0x04));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().hid_fields()->error_code, "chip_error");
  EXPECT_FALSE(b.status().online);
  ASSERT_TRUE(b.send_mouse(mouse(MouseEventType::move, 1, 1)));  // other commands still work
  EXPECT_TRUE(b.status().online);

  chip_.set_silent(true);
  auto unanswered = b.send_mouse(mouse(MouseEventType::move, 1, 1));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().hid_fields()->error_code, "timeout");
}

TEST_F(Ch9329Test, SilentChipFailsInitAndMissingPortShowsInStatus) {
  chip_.set_silent(true);
  Ch9329Config config;
  config.port = chip_.port().string();
  config.answer_timeout = 100ms;
  config.init_timeout = 1s;
  Ch9329Backend silent{config};
  auto failed = silent.init();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().hid_fields()->error_code, "init_failed");
  EXPECT_EQ(failed.error().hid_fields()->reason.rfind(
                "CH9329 not responding on " + config.port + " @ 9600 baud: ", 0),
            0u);
  auto after = silent.send_keyboard(key(KeyEventType::down, 0x04));
  EXPECT_EQ(after.error().hid_fields()->error_code, "worker_stopped");

  chip_.set_silent(false);
  auto& b = start();
  auto link =
      std::filesystem::temp_directory_path() / ("tessery-ch9329-" + std::to_string(::getpid()));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(chip_.port(), link);
  Ch9329Config linked;
  linked.port = link.string();
  Ch9329Backend via_link{linked};
  ASSERT_TRUE(via_link.init());
  std::filesystem::remove(link);  // unplugged
  auto s = via_link.status();
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.error_code, "port_not_found");
  EXPECT_EQ(s.error, "Serial port " + link.string() + " not found");
  EXPECT_EQ(s.device, link.string());
  EXPECT_TRUE(b.status().online);
  EXPECT_EQ(b.status().screen_resolution, (ScreenResolution{1920, 1080}));
  ASSERT_TRUE(b.shutdown());
  EXPECT_FALSE(b.status().initialized);
}

}  // namespace
}  // namespace tessery::hid
