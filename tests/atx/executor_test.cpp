#include "atx/executor.hpp"

#include "atx/fake_gpio.hpp"
#include "fakes/pty_node.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tessery::atx {
namespace {

using config::ActiveLevel;
using config::AtxDriver;
using config::AtxKeyConfig;
using test::run_async;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

Result<void> any_device(const std::string&, DeviceKind) { return {}; }

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chips.chips["/dev/gpiochip0"] = chip;
    env.blocking = &pool;
    env.open_chip = chips.opener();
    env.check_device = any_device;
    env.release_retry_pause = 1ms;
    dir =
        fs::temp_directory_path() / fmt::format("atx-exec-{}-{}", ::getpid(),
                                                ::testing::UnitTest::GetInstance()->random_seed());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<AtxKeyExecutor> executor(AtxKeyConfig c) {
    return build_atx_key_executor(c, nullptr, env);
  }
  Result<void> init(AtxKeyExecutor& e) { return run_async(e.init()); }
  Result<void> pulse(AtxKeyExecutor& e, std::chrono::nanoseconds d) {
    return run_async(e.pulse(d));
  }

  utils::BlockingPool pool;
  std::shared_ptr<test::FakeGpioChip> chip = std::make_shared<test::FakeGpioChip>(32);
  test::FakeGpioChips chips;
  AtxEnv env;
  fs::path dir;
};

AtxKeyConfig gpio_key(std::uint32_t pin, ActiveLevel level) {
  return {.driver = AtxDriver::gpio,
          .device = "/dev/gpiochip0",
          .pin = pin,
          .active_level = level,
          .baud_rate = 9600};
}

TEST_F(ExecutorTest, GpioRestsInactiveAndHoldsTheActiveLevelForThePulse) {
  for (auto [level, rest, active] :
       {std::tuple{ActiveLevel::high, 0, 1}, std::tuple{ActiveLevel::low, 1, 0}}) {
    auto pin = level == ActiveLevel::high ? 3u : 4u;
    auto e = executor(gpio_key(pin, level));
    ASSERT_TRUE(init(*e));
    EXPECT_EQ(chip->consumer(pin), "tessery-atx");
    ASSERT_TRUE(pulse(*e, 50ms));
    auto changes = chip->changes(pin);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].value, rest);
    EXPECT_EQ(changes[1].value, active);
    EXPECT_EQ(changes[2].value, rest);
    auto held = changes[2].at - changes[1].at;
    EXPECT_GE(held, 50ms);
    EXPECT_LT(held, 2s);  // only a bound against a lost release, not a speed check
  }
}

TEST_F(ExecutorTest, GpioPinAtTheLineCountFailsAtInit) {
  auto e = executor(gpio_key(32, ActiveLevel::high));
  auto done = init(*e);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "GPIO line 32 failed: Offset 32 is out of range");
  EXPECT_FALSE(e->is_initialized());
  EXPECT_EQ(pulse(*e, 1ms).error().text(), "ATX key not initialized");
  EXPECT_TRUE(run_async(e->shutdown()));
  EXPECT_FALSE(e->is_initialized());
}

TEST_F(ExecutorTest, AFailedReleaseIsRetriedThenReported) {
  auto e = executor(gpio_key(5, ActiveLevel::high));
  ASSERT_TRUE(init(*e));
  chip->fail_writes_of(0);
  auto done = pulse(*e, 1ms);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "GPIO release failed: Input/output error");
  EXPECT_EQ(chip->changes(5).back().value, 1);  // still held: the caller must know
}

TEST_F(ExecutorTest, NotConfiguredAndMissingChips) {
  auto none = executor({.driver = AtxDriver::none, .device = "/dev/gpiochip0"});
  EXPECT_FALSE(none->has_backend());
  EXPECT_TRUE(init(*none));  // nothing to do counts as success
  EXPECT_EQ(pulse(*none, 1ms).error().text(), "ATX key not configured");

  auto missing = executor({.driver = AtxDriver::gpio, .device = "/dev/gpiochip9", .pin = 1});
  EXPECT_EQ(init(*missing).error().text(), "GPIO chip open failed: No such file or directory");
}

TEST_F(ExecutorTest, DevicesThatAreNotCharacterDevicesAreNeverOpened) {
  env.check_device = check_char_device;
  auto file = dir / "plain";
  std::ofstream{file} << "x";
  auto e = executor({.driver = AtxDriver::usbrelay, .device = file.string(), .pin = 1});
  auto done = init(*e);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), AppError::Kind::bad_request);
  EXPECT_EQ(fs::file_size(file), 1u);  // not written to
}

TEST_F(ExecutorTest, UsbRelayFallsBackToAPlainWriteOfTheReport) {
  auto node = dir / "hidraw0";
  ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
  int reader = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto e = executor({.driver = AtxDriver::usbrelay, .device = node.string(), .pin = 8});
  ASSERT_TRUE(init(*e));
  ASSERT_TRUE(pulse(*e, 10ms));
  std::uint8_t bytes[64];
  auto n = ::read(reader, bytes, sizeof bytes);
  ::close(reader);
  ASSERT_EQ(n, 27);  // off at init, on, off
  std::vector<std::uint8_t> got(bytes, bytes + n);
  std::vector<std::uint8_t> want;
  for (bool on : {false, true, false}) {
    auto r = usb_relay_report(8, on);
    want.insert(want.end(), r.begin(), r.end());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[10], 0xFF);
  EXPECT_EQ(got[11], 8);
}

TEST_F(ExecutorTest, RelayChannelRanges) {
  struct Case {
    AtxDriver driver;
    std::uint32_t pin;
    std::uint32_t baud;
    const char* error;
  } cases[] = {
      {AtxDriver::usbrelay, 0, 9600, "USB relay channel must be 1-based (>= 1)"},
      {AtxDriver::usbrelay, 9, 9600, "USB HID relay channel must be <= 8"},
      {AtxDriver::serial, 0, 9600, "Serial ATX channel must be 1-based (>= 1)"},
      {AtxDriver::serial, 256, 9600, "Serial ATX channel must be <= 255"},
      {AtxDriver::serial, 1, 0, "Serial ATX baud_rate must be greater than 0"},
  };
  for (const auto& c : cases) {
    auto e =
        executor({.driver = c.driver, .device = "/dev/null", .pin = c.pin, .baud_rate = c.baud});
    auto done = init(*e);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error().kind(), AppError::Kind::config);
    EXPECT_EQ(done.error().text(), c.error);
  }
}

TEST_F(ExecutorTest, SerialRelaySendsItsFramesOnThePort) {
  EXPECT_EQ(serial_relay_frame(3, true), (std::array<std::uint8_t, 4>{0xA0, 0x03, 0x01, 0xA4}));
  test::PtyNode relay{dir / "relay"};
  auto e = executor({.driver = AtxDriver::serial,
                     .device = relay.link().string(),
                     .pin = 3,
                     .baud_rate = 115200});
  ASSERT_TRUE(init(*e));
  EXPECT_EQ(relay.read(4), (std::vector<std::uint8_t>{0xA0, 0x03, 0x00, 0xA3}));
  ASSERT_TRUE(pulse(*e, 10ms));
  EXPECT_EQ(relay.read(8),
            (std::vector<std::uint8_t>{0xA0, 0x03, 0x01, 0xA4, 0xA0, 0x03, 0x00, 0xA3}));
  ASSERT_TRUE(run_async(e->shutdown()));
  EXPECT_EQ(relay.read(4), (std::vector<std::uint8_t>{0xA0, 0x03, 0x00, 0xA3}));
}

}  // namespace
}  // namespace tessery::atx
