#include "atx/controller.hpp"

#include "atx/fake_gpio.hpp"
#include "fakes/pty_node.hpp"
#include "hwcodec/log_capture.hpp"
#include "support/async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace tessery::atx {
namespace {

using config::ActiveLevel;
using config::AtxConfig;
using config::AtxDriver;
using test::run_async;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

Result<void> any_device(const std::string&, DeviceKind) { return {}; }

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chips.chips["/dev/gpiochip0"] = chip;
    env.blocking = &pool;
    env.open_chip = chips.opener();
    env.check_device = any_device;
    env.release_retry_pause = 1ms;
  }

  static AtxConfig gpio_config() {
    AtxConfig c;
    c.enabled = true;
    c.power = {.driver = AtxDriver::gpio, .device = "/dev/gpiochip0", .pin = 1};
    c.reset = {.driver = AtxDriver::gpio,
               .device = "/dev/gpiochip0",
               .pin = 2,
               .active_level = ActiveLevel::low};
    c.led = {.enabled = true, .gpio_chip = "/dev/gpiochip0", .gpio_pin = 7, .inverted = false};
    return c;
  }

  std::shared_ptr<AtxController> started(AtxConfig c) {
    auto controller = std::make_shared<AtxController>(std::move(c), env);
    run_async(controller->init());
    return controller;
  }

  utils::BlockingPool pool;
  std::shared_ptr<test::FakeGpioChip> chip = std::make_shared<test::FakeGpioChip>(8);
  test::FakeGpioChips chips;
  AtxEnv env;
};

std::chrono::steady_clock::duration held(const std::vector<test::FakeGpioChip::Change>& c) {
  return c.at(c.size() - 1).at - c.at(c.size() - 2).at;
}

TEST_F(ControllerTest, EachActionPressesItsButtonForItsLength) {
  auto controller = started(gpio_config());
  struct Case {
    AtxAction action;
    std::uint32_t pin;
    std::chrono::milliseconds length;
  } cases[] = {{AtxAction::short_press, 1, 500ms},
               {AtxAction::reset, 2, 500ms},
               {AtxAction::long_press, 1, 5000ms}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run_async(controller->execute_action(c.action)));
    auto changes = chip->changes(c.pin);
    EXPECT_GE(held(changes), c.length);
    EXPECT_LT(held(changes), c.length + 2s);
  }
  EXPECT_EQ(chip->changes(2).front().value, 1);  // active low rests high
  run_async(controller->shutdown());
}

TEST_F(ControllerTest, StatusCountsOnlyExecutorsThatInitialised) {
  auto config = gpio_config();
  config.reset = {.driver = AtxDriver::none};
  config.power.pin = 8;  // out of range: the executor stays, uninitialised
  auto controller = started(config);
  auto status = run_async(controller->status());
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.backend(), "power: yes, reset: no");
  EXPECT_FALSE(status.initialized);
  EXPECT_EQ(run_async(controller->execute_action(AtxAction::short_press)).error().text(),
            "ATX key not initialized");
  EXPECT_EQ(run_async(controller->execute_action(AtxAction::reset)).error().text(),
            "Reset button not configured for ATX controller");

  config.power.pin = 1;
  EXPECT_TRUE(run_async(controller->reload(config)));
  status = run_async(controller->status());
  EXPECT_TRUE(status.initialized);
  EXPECT_EQ(
      status.to_json(),
      R"({"available":true,"backend":"power: yes, reset: no","initialized":true,"power_status":"off","led_supported":true})");
}

TEST_F(ControllerTest, LedStateIsReadWithInversion) {
  chip->set_input(7, 1);
  auto controller = started(gpio_config());
  EXPECT_EQ(run_async(controller->read_power_led()), PowerStatus::on);
  EXPECT_EQ(chip->consumer(7), "tessery-led");
  auto inverted = gpio_config();
  inverted.led.inverted = true;
  run_async(controller->reload(inverted));
  EXPECT_EQ(run_async(controller->read_power_led()), PowerStatus::off);

  // What did not start is named to the caller; the rest runs.
  auto bad = gpio_config();
  bad.led.gpio_pin = 8;
  bad.reset.pin = 9;
  auto reloaded = run_async(controller->reload(bad));
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(
      reloaded.error().message(),
      "Configuration error: Reset button: GPIO line 9 failed: Offset 9 is out of range; Power "
      "LED: LED GPIO line 8 failed: Offset 8 is out of range");
  auto status = run_async(controller->status());
  EXPECT_FALSE(status.led_supported);
  EXPECT_EQ(status.power, PowerStatus::unknown);
  EXPECT_TRUE(status.initialized);  // the buttons work without the LED
}

TEST_F(ControllerTest, AFailingLedReadIsUnknownAndWarnsOnceInAWhile) {
  test::LogCapture logs{{"tessery::atx"}};
  auto controller = started(gpio_config());
  chip->fail_reads();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(run_async(controller->read_power_led()), PowerStatus::unknown);
  EXPECT_EQ(run_async(controller->status()).power, PowerStatus::unknown);
  const std::string line = "Failed to read ATX LED sensor: LED read failed: Input/output error";
  EXPECT_TRUE(logs.has("tessery::atx", utils::LogLevel::warn, line));
  EXPECT_EQ(logs.count(utils::LogLevel::warn, "Failed to read ATX LED sensor"), 1u);
  EXPECT_EQ(logs.count(utils::LogLevel::debug, line), 5u);
}

TEST_F(ControllerTest, DisabledOrEmptyConfigurationsLeaveTheSlotsEmpty) {
  auto off = gpio_config();
  off.enabled = false;
  auto controller = started(off);
  auto status = run_async(controller->status());
  EXPECT_EQ(status.backend(), "none");
  EXPECT_FALSE(status.available);
  EXPECT_EQ(chips.opens, 0);
  EXPECT_EQ(run_async(controller->execute_action(AtxAction::short_press)).error().text(),
            "Power button not configured for ATX controller");

  run_async(controller->reload(gpio_config()));
  EXPECT_EQ(run_async(controller->status()).backend(), "power: yes, reset: yes");
  run_async(controller->reload(off));
  EXPECT_EQ(run_async(controller->status()).backend(), "none");
}

// Both keys on one serial relay, channels 1 and 2.
AtxConfig power_and_reset_on(const std::string& device) {
  AtxConfig c;
  c.enabled = true;
  c.power = {.driver = AtxDriver::serial, .device = device, .pin = 1, .baud_rate = 9600};
  c.reset = {.driver = AtxDriver::serial, .device = device, .pin = 2, .baud_rate = 9600};
  return c;
}

TEST_F(ControllerTest, PowerAndResetOnOneSerialRelayShareThePort) {
  auto dir = fs::temp_directory_path() / fmt::format("atx-ctl-{}", ::getpid());
  fs::create_directories(dir);
  test::PtyNode relay{dir / "relay"};
  AtxConfig c = power_and_reset_on(relay.link().string());
  int opened = 0;
  env.check_device = [&](const std::string&, DeviceKind) -> Result<void> {
    ++opened;
    return {};
  };
  auto controller = started(c);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(relay.read(8), (std::vector<std::uint8_t>{0xA0, 1, 0, 0xA1, 0xA0, 2, 0, 0xA2}));
  // Both presses at once: the port's lock keeps their frames whole.
  auto both = [](std::shared_ptr<AtxController> ctl) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (ctl->execute_action(AtxAction::short_press) &&
                            ctl->execute_action(AtxAction::reset));
    co_return a.has_value() && b.has_value();
  };
  EXPECT_TRUE(run_async(both(controller), 2));
  auto frames = relay.read(16);
  ASSERT_TRUE(frames);
  for (std::size_t i = 0; i < 16; i += 4) {
    auto sum = static_cast<std::uint8_t>((*frames)[i] + (*frames)[i + 1] + (*frames)[i + 2]);
    EXPECT_EQ((*frames)[i], 0xA0);
    EXPECT_EQ((*frames)[i + 3], sum);
  }
  run_async(controller->shutdown());
  fs::remove_all(dir);
}

TEST_F(ControllerTest, AFailedSharedPortLeavesEachKeyToOpenItsOwn) {
  auto dir = fs::temp_directory_path() / fmt::format("atx-own-{}", ::getpid());
  fs::create_directories(dir);
  test::PtyNode relay{dir / "relay"};
  AtxConfig c = power_and_reset_on(relay.link().string());
  // The shared open is refused once (a relay still settling); the keys' own opens succeed.
  int opened = 0;
  env.check_device = [&](const std::string&, DeviceKind) -> Result<void> {
    if (++opened == 1) return fail(AppError::internal("busy"));
    return {};
  };
  auto controller = started(c);
  EXPECT_EQ(opened, 3);
  auto status = run_async(controller->status());
  EXPECT_EQ(status.backend(), "power: yes, reset: yes");
  EXPECT_TRUE(run_async(controller->execute_action(AtxAction::reset), 2));
  run_async(controller->shutdown());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessery::atx
