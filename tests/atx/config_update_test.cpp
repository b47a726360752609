#include "atx/config_update.hpp"
#include "atx/device_check.hpp"
#include "atx/fake_gpio.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tessery::atx {
namespace {

using config::AtxConfig;
using config::AtxDriver;

Result<void> any_device(const std::string&, DeviceKind) { return {}; }

TEST(AtxConfigUpdate, BodiesAreReadStrictly) {
  auto ok = parse_atx_config_update(
      R"({"power":{"pin":4,"driver":null},"reset":null,"x":1,"led":{"inverted":true}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->power->pin, 4u);
  EXPECT_FALSE(ok->power->driver);
  EXPECT_FALSE(ok->reset);
  EXPECT_TRUE(ok->led->inverted.value());
  EXPECT_TRUE(parse_atx_config_update("{}"));
  for (const char* bad :
       {R"({"power":{"driver":"GPIO"}})", R"({"power":{"pin":4294967296}})",
        R"({"enabled":true,"enabled":false})", R"({"led":{"gpio_pin":-1}})", "[]"})
    EXPECT_TRUE(parse_atx_config_update(bad).error().text().starts_with("Failed to deserialize"))
        << bad;
  EXPECT_TRUE(parse_atx_config_update("{").error().text().starts_with("Failed to parse"));
  auto variant = parse_atx_config_update(R"({"power":{"active_level":"mid"}})");
  EXPECT_NE(variant.error().text().find("expected one of `high` or `low`"), std::string::npos);
}

// Every PATCH body from outside is refused past 128 levels while it is parsed.
TEST(AtxConfigUpdate, NestingDeeperThanTheLimitIsRefused) {
  auto deep = R"({"x":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  auto r = parse_atx_config_update(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("recursion limit exceeded"), std::string::npos)
      << r.error().text();
}

TEST(AtxConfigUpdate, ChecksAndTheirMessages) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("atx-cfg-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto existing = (dir / "tty").string();
  std::ofstream{existing} << "";
  AtxConfig current;
  current.reset = {.driver = AtxDriver::serial, .device = existing, .pin = 1, .baud_rate = 9600};
  struct Case {
    const char* body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({})", ""},
      {R"({"power":{"device":"/no/such/node"}})", "power device '/no/such/node' does not exist"},
      {R"({"power":{"baud_rate":0}})", "power baud_rate must be greater than 0"},
      {R"({"power":{"driver":"usbrelay","pin":0}})",
       "power USB relay channel must be 1-based (>= 1)"},
      {R"({"power":{"driver":"usbrelay","pin":9}})", "power USB HID relay channel must be <= 8"},
      {R"({"power":{"driver":"usbrelay","pin":300}})", "power USB relay channel must be <= 255"},
      {R"({"reset":{"pin":0}})", "reset serial channel must be 1-based (>= 1)"},
      {R"({"reset":{"pin":256}})", "reset serial channel must be <= 255"},
      {R"({"reset":{"device":"  "}})", "reset serial device cannot be empty"},
      {R"({"power":{"driver":"usbrelay"}})", "power USB relay channel must be 1-based (>= 1)"},
      {R"({"power":{"driver":"serial","device":"TTY","pin":2,"baud_rate":115200}})",
       "ATX power/reset sharing the same serial relay device must use one baud_rate"},
      {R"({"power":{"driver":"serial","device":"TTY","pin":2,"baud_rate":9600}})", ""},
      {R"({"led":{"gpio_chip":"/no/chip"}})", "led device '/no/chip' does not exist"},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    if (auto at = body.find("TTY"); at != std::string::npos) body.replace(at, 3, existing);
    auto update = parse_atx_config_update(body);
    ASSERT_TRUE(update) << body;
    auto merged = check_atx_update(current, *update, any_device);
    if (c.error.empty()) {
      EXPECT_TRUE(merged) << body << ": " << merged.error().message();
    } else {
      ASSERT_FALSE(merged) << body;
      EXPECT_EQ(merged.error().text(), c.error);
    }
  }
  auto refused = [](const std::string& path, DeviceKind) -> Result<void> {
    return fail(AppError::bad_request(fmt::format("device '{}' is not a character device", path)));
  };
  auto regular = parse_atx_config_update(fmt::format(R"({{"power":{{"device":"{}"}}}})", existing));
  EXPECT_EQ(check_atx_update(current, *regular, refused).error().text(),
            fmt::format("power device '{}' is not a character device", existing));
  std::filesystem::remove_all(dir);
}

// What would only fail once stored is refused before: one line for both buttons, a line the
// chip does not have.
TEST(AtxConfigUpdate, GpioLinesAreCheckedBeforeTheyAreStored) {
  AtxConfig current;
  current.power = {.driver = AtxDriver::gpio, .device = "/dev/gpiochip0", .pin = 3};
  current.reset = {.driver = AtxDriver::gpio, .device = "/dev/gpiochip0", .pin = 4};
  current.led.gpio_chip = "/dev/gpiochip0";
  // A node that exists but that no chip answers.
  auto unopened = std::filesystem::temp_directory_path() / fmt::format("atx-chip-{}", ::getpid());
  std::ofstream{unopened} << "";
  test::FakeGpioChips chips;
  chips.chips["/dev/gpiochip0"] = std::make_shared<test::FakeGpioChip>(32);
  auto opener = chips.opener();
  struct Case {
    const char* body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"reset":{"pin":3}})",
       "ATX power and reset cannot share GPIO line 3 of '/dev/gpiochip0'"},
      {R"({"reset":{"pin":31}})", ""},
      {R"({"reset":{"pin":99}})",
       "reset GPIO line 99 does not exist: '/dev/gpiochip0' has lines 0 to 31"},
      {R"({"power":{"pin":32}})",
       "power GPIO line 32 does not exist: '/dev/gpiochip0' has lines 0 to 31"},
      {R"({"led":{"enabled":true,"gpio_pin":40}})",
       "led GPIO line 40 does not exist: '/dev/gpiochip0' has lines 0 to 31"},
      {R"({"led":{"enabled":false,"gpio_pin":40}})", ""},
      // A chip that does not open is left to the apply step.
      {R"({"reset":{"device":"UNOPENED","pin":99}})", ""},
      // A relay channel is no GPIO line.
      {R"({"reset":{"driver":"usbrelay","pin":3}})", ""},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    if (auto at = body.find("UNOPENED"); at != std::string::npos)
      body.replace(at, 8, unopened.string());
    auto update = parse_atx_config_update(body);
    ASSERT_TRUE(update) << c.body;
    auto merged = check_atx_update(current, *update, any_device);
    Result<void> lines = merged ? check_gpio_lines(*merged, *update, any_device, opener)
                                : Result<void>{fail(merged.error())};
    if (c.error.empty()) {
      EXPECT_TRUE(lines) << c.body << ": " << lines.error().message();
    } else {
      ASSERT_FALSE(lines) << c.body;
      EXPECT_EQ(lines.error().message(), "Bad request: " + c.error);
    }
  }
  std::filesystem::remove(unopened);
}

TEST(AtxConfigUpdate, MergeKeepsWhatTheUpdateLeavesOut) {
  AtxConfig current;
  current.power = {.driver = AtxDriver::gpio, .device = "/dev/gpiochip0", .pin = 3};
  current.wol_interface = "eth0";
  auto update = parse_atx_config_update(R"({"power":{"pin":5},"enabled":true})");
  auto merged = merge_atx_update(current, *update);
  EXPECT_TRUE(merged.enabled);
  EXPECT_EQ(merged.power.pin, 5u);
  EXPECT_EQ(merged.power.device, "/dev/gpiochip0");
  EXPECT_EQ(merged.wol_interface, "eth0");
}

TEST(AtxConfigUpdate, SerialButtonOnTheCh9329PortIsRefused) {
  AtxConfig merged;
  merged.reset = {.driver = AtxDriver::serial, .device = " /dev/ttyUSB0 ", .pin = 1};
  config::HidConfig hid;
  hid.backend = config::HidBackendKind::ch9329;
  hid.ch9329_port = "/dev/ttyUSB0";
  EXPECT_EQ(check_ch9329_conflict(merged, hid).error().text(),
            "ATX reset serial device '/dev/ttyUSB0' conflicts with HID CH9329 serial device");
  hid.backend = config::HidBackendKind::otg;
  EXPECT_TRUE(check_ch9329_conflict(merged, hid));
}

// The kind of a node comes from the driver of its major number: a terminal is a serial port but
// no GPIO chip, the null device is neither, and nothing but a character device gets that far.
TEST(DeviceCheck, NodesOfTheWrongKindAreRefused) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string pty = ::ptsname(master);
  auto plain = std::filesystem::temp_directory_path() / fmt::format("device-check-{}", ::getpid());
  std::ofstream{plain};
  struct Case {
    std::string path;
    DeviceKind kind;
    std::string error;  // empty: accepted
  } cases[] = {
      {pty, DeviceKind::serial, ""},
      {pty, DeviceKind::gpio_chip, fmt::format("device '{}' is not a GPIO chip", pty)},
      {"/dev/null", DeviceKind::serial, "device '/dev/null' is not a serial port"},
      {"/dev/null", DeviceKind::hidraw, "device '/dev/null' is not a hidraw device"},
      {plain.string(), DeviceKind::gpio_chip,
       fmt::format("device '{}' is not a character device", plain.string())},
      {"/nonexistent/x", DeviceKind::serial,
       "device '/nonexistent/x' cannot be used: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto checked = check_char_device(c.path, c.kind);
    if (c.error.empty())
      EXPECT_TRUE(checked) << c.path << ": " << checked.error().text();
    else
      EXPECT_EQ(checked ? std::string{"accepted"} : checked.error().text(), c.error) << c.path;
  }
  std::filesystem::remove(plain);
  ::close(master);
}

}  // namespace
}  // namespace tessery::atx
