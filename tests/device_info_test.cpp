#include "device_info.hpp"

#include "atx/controller.hpp"
#include "atx/fake_gpio.hpp"
#include "msd/controller.hpp"
#include "support/app_state.hpp"
#include "support/async.hpp"
#include "support/database.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace tessery {
namespace {

using config::AtxDriver;
using test::run_async;

struct AtxCase {
  const char* name;
  bool enabled;
  bool power;
  bool reset;
  std::optional<std::string> backend;  // none: the section is null
  bool initialized;
};

class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chips.chips["/dev/gpiochip0"] = std::make_shared<test::FakeGpioChip>(8);
    auto slot = std::make_shared<atx::AtxSlot>();
    slot->env.blocking = &pool;
    slot->env.open_chip = chips.opener();
    slot->env.check_device = [](const std::string&, atx::DeviceKind) -> Result<void> { return {}; };
    state = test::make_app_state(dir.path());
    state->atx = slot;
    state->msd = std::make_shared<msd::MsdSlot>();
  }

  void start_atx(const AtxCase& c) {
    config::AtxConfig atx;
    atx.enabled = c.enabled;
    if (c.power) atx.power = {.driver = AtxDriver::gpio, .device = "/dev/gpiochip0", .pin = 1};
    if (c.reset) atx.reset = {.driver = AtxDriver::gpio, .device = "/dev/gpiochip0", .pin = 2};
    ASSERT_TRUE(run_async(
        state->config->update_app_config([atx](config::AppConfig& config) { config.atx = atx; })));
    run_async(atx::start_atx(state->atx, atx));
  }

  test::TempDir dir;
  utils::BlockingPool pool;
  test::FakeGpioChips chips;
  std::shared_ptr<AppState> state;
};

TEST_F(DeviceInfoTest, AtxSectionNamesTheConfiguredButtonsAndIsNullWhenDisabled) {
  const AtxCase cases[] = {
      {"disabled", false, true, true, std::nullopt, false},
      {"both", true, true, true, "power: configured, reset: configured", true},
      {"power only", true, true, false, "power: configured, reset: none", true},
      {"reset only", true, false, true, "power: none, reset: configured", true},
      {"no buttons", true, false, false, "none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_atx(c);
    auto info = run_async(collect_device_info(state));
    ASSERT_EQ(info.atx.has_value(), c.backend.has_value());
    if (c.backend) {
      EXPECT_EQ(info.atx->backend, *c.backend);
      EXPECT_EQ(info.atx->initialized, c.initialized);
      EXPECT_FALSE(info.atx->power_on);
    }
    run_async(atx::stop_atx(state->atx));
  }
}

TEST_F(DeviceInfoTest, MsdSectionFollowsTheControllerInTheSlot) {
  EXPECT_FALSE(run_async(collect_device_info(state)).msd);

  auto controller = std::make_shared<msd::MsdController>(nullptr, dir.path() / "msd", pool);
  {
    auto held = run_async(state->msd->lock.write());
    *held = controller;
  }
  auto info = run_async(collect_device_info(state));
  ASSERT_TRUE(info.msd);
  EXPECT_FALSE(info.msd->available);
  EXPECT_EQ(info.msd->mode, "none");
  EXPECT_FALSE(info.msd->connected);
  EXPECT_FALSE(info.msd->image_id);
  EXPECT_FALSE(info.msd->error);

  // The controller refuses without a gadget; the snapshot carries the monitor's text.
  EXPECT_FALSE(run_async(controller->connect_drive()));
  info = run_async(collect_device_info(state));
  ASSERT_TRUE(info.msd);
  EXPECT_EQ(info.msd->error, "MSD not available");
  auto json = serialize_system_event(SystemEvent{SystemDeviceInfo{info}});
  EXPECT_NE(json.find(R"("msd":{"available":false,"mode":"none","connected":false,)"
                      R"("image_id":null,"error":"MSD not available"})"),
            std::string::npos)
      << json;
}

// A collector that waits must not hold back the others: with both the MSD and the ATX reader
// stuck on their locks, the ATX section (read after MSD) completes while MSD still waits.
TEST_F(DeviceInfoTest, SectionsAreCollectedTogether) {
  start_atx({"both", true, true, true, "power: configured, reset: configured", true});
  auto msd_held = state->msd->lock.try_write();
  auto atx_held = state->atx->controller.try_write();
  ASSERT_TRUE(msd_held);
  ASSERT_TRUE(atx_held);

  asio::io_context io;
  auto work = asio::make_work_guard(io);  // the LED read completes from the blocking pool
  // Bounded so a broken build fails instead of hanging; no speed is measured.
  auto run_until = [&](auto done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(std::chrono::milliseconds(10));
  };
  std::optional<DeviceInfo> info;
  asio::co_spawn(io, collect_device_info(state), [&](std::exception_ptr e, DeviceInfo value) {
    EXPECT_FALSE(e);
    info = std::move(value);
  });
  io.poll();
  ASSERT_FALSE(info);

  atx_held.unlock();
  run_until([&] { return state->atx->reported.load() >= 0; });
  EXPECT_GE(state->atx->reported.load(), 0) << "the ATX section waited for the MSD one";
  EXPECT_FALSE(info) << "the snapshot did not wait for the MSD section";

  msd_held.unlock();
  run_until([&] { return info.has_value(); });
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->atx);
  EXPECT_EQ(info->atx->backend, "power: configured, reset: configured");
  EXPECT_FALSE(info->msd);
  run_async(atx::stop_atx(state->atx));
}

}  // namespace
}  // namespace tessery
