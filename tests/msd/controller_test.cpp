#include "msd/controller.hpp"

#include "hwcodec/log_capture.hpp"
#include "otg/service.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tessery::msd {
namespace {

namespace fs = std::filesystem;
using test::run_async;

std::string read(const fs::path& p) {
  std::ifstream in{p};
  return {std::istreambuf_iterator<char>(in), {}};
}

// A gadget on a temporary configfs tree with its mass-storage function, and the controller on it.
class ControllerOnGadget : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_.configfs = dir_.path() / "usb_gadget";
    roots_.udc_class = dir_.path() / "udc";
    roots_.dev = dir_.path() / "dev";
    roots_.sys_block = dir_.path() / "sys/block";
    fs::create_directories(roots_.configfs);
    fs::create_directories(roots_.udc_class / "fe980000.usb");
    fs::create_directories(roots_.dev);
    otg_ = std::make_shared<otg::OtgService>(pool_, roots_);
    ASSERT_TRUE(run_async(otg_->apply(desired(true))));
    controller_ = std::make_shared<MsdController>(otg_, dir_.path() / "msd", pool_);
    auto ready = run_async(controller_->init());
    ASSERT_TRUE(ready) << ready.error().message();
  }

  otg::OtgDesiredState desired(bool msd) {
    otg::OtgDesiredState d;
    d.functions = {true, false, true, false};
    d.msd = msd;
    d.descriptor = otg::OtgService::default_descriptor();
    d.udc = "fe980000.usb";
    return d;
  }
  fs::path lun_file() const {
    return roots_.configfs / "tessery/functions/mass_storage.usb0/lun.0/file";
  }

  test::TempDir dir_;
  utils::BlockingPool pool_{2};
  otg::OtgRoots roots_;
  std::shared_ptr<otg::OtgService> otg_;
  std::shared_ptr<MsdController> controller_;
};

TEST_F(ControllerOnGadget, EjectSucceedsWhenTheGadgetLostItsStorageFunction) {
  fs::create_directories(controller_->drive_path().parent_path());
  std::ofstream{controller_->drive_path()} << "drive";
  ASSERT_TRUE(run_async(controller_->connect_drive()));
  EXPECT_EQ(read(lun_file()), controller_->drive_path().string() + "\n");

  // Virtual media switched off: the gadget is rebuilt without the function.
  ASSERT_TRUE(run_async(otg_->apply(desired(false))));
  auto done = run_async(controller_->disconnect());
  ASSERT_TRUE(done) << done.error().message();
  auto state = controller_->state();
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.mode, MsdMode::none);
  EXPECT_FALSE(fs::exists(lun_file()));
}

TEST_F(ControllerOnGadget, ARefusedEjectLeavesTheDriveConnected) {
  fs::create_directories(controller_->drive_path().parent_path());
  std::ofstream{controller_->drive_path()} << "drive";
  ASSERT_TRUE(run_async(controller_->connect_drive()));
  // The kernel keeps the medium (no forced_eject, and "file" cannot be written).
  fs::remove(lun_file());
  fs::create_directory(lun_file());

  auto refused = run_async(controller_->disconnect());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Internal error: Failed to open " + lun_file().string() +
                                           ": Is a directory (os error 21)");
  auto state = controller_->state();
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.mode, MsdMode::drive);

  fs::remove(lun_file());
  std::ofstream{lun_file()} << controller_->drive_path().string() << "\n";
  ASSERT_TRUE(run_async(controller_->disconnect()));
  EXPECT_FALSE(controller_->state().connected);
  EXPECT_EQ(read(lun_file()), "\n");
}

TEST_F(ControllerOnGadget, DisconnectEndsAnNbdSessionEvenWithNothingConnected) {
  // A stand-in nbd-client first on PATH records how it is called.
  auto bin = dir_.path() / "bin";
  fs::create_directories(bin);
  std::ofstream{bin / "nbd-client"} << "#!/bin/sh\necho \"$@\" >> "
                                    << (dir_.path() / "client.log").string() << "\n";
  fs::permissions(bin / "nbd-client", fs::perms::owner_all);
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  struct RestorePath {
    std::string value;
    ~RestorePath() { ::setenv("PATH", value.c_str(), 1); }
  } restore{saved_path};

  std::ofstream{roots_.dev / "nbd0"};
  fs::create_directories(roots_.sys_block / "nbd0");
  std::ofstream{roots_.sys_block / "nbd0/size"} << "0\n";
  auto session = run_async(controller_->nbd()->start_session(4096, false));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_FALSE(controller_->state().connected);

  ASSERT_TRUE(run_async(controller_->disconnect()));
  EXPECT_FALSE(run_async(controller_->nbd()->is_active()));
  EXPECT_EQ(read(dir_.path() / "client.log"), "-d " + session->nbd_device + "\n");
  EXPECT_FALSE(controller_->state().connected);
}

constexpr auto kTarget = "tessery::msd::controller";

TEST(MsdHealthMonitor, RepeatsAreThrottledAndTheRecoveryCountsThem) {
  test::LogCapture logs{{kTarget}};
  MsdHealthMonitor monitor;
  monitor.report_recovered();
  EXPECT_EQ(logs.count("MSD recovered"), 0u) << "nothing to recover from";

  for (int i = 0; i < 3; ++i) monitor.report_error("LUN write failed", "lun_write");
  // The first logs as new, the first repeat opens the key's 5 s interval, the rest stay quiet.
  EXPECT_EQ(logs.count("MSD error: LUN write failed (code: lun_write"), 2u);
  // Another code logs at once, and so does the first one coming back after it.
  monitor.report_error("Image missing", "image_missing");
  monitor.report_error("LUN write failed", "lun_write");
  EXPECT_TRUE(logs.has(kTarget, utils::LogLevel::warn,
                       "MSD error: Image missing (code: image_missing, count: 4)"));
  EXPECT_TRUE(logs.has(kTarget, utils::LogLevel::warn,
                       "MSD error: LUN write failed (code: lun_write, count: 5)"));
  EXPECT_FALSE(monitor.healthy());
  EXPECT_EQ(monitor.last_error(), "LUN write failed");

  monitor.report_recovered();
  EXPECT_TRUE(logs.has(kTarget, utils::LogLevel::info, "MSD recovered after 5 errors"));
  EXPECT_TRUE(monitor.healthy());
  EXPECT_EQ(monitor.last_error(), std::nullopt);
  EXPECT_EQ(monitor.error_count(), 0u);

  // The throttle starts afresh: the first error after a recovery is logged again.
  monitor.report_error("LUN write failed", "lun_write");
  EXPECT_TRUE(logs.has(kTarget, utils::LogLevel::warn,
                       "MSD error: LUN write failed (code: lun_write, count: 1)"));
}

}  // namespace
}  // namespace tessery::msd
