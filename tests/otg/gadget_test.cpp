#include "otg/gadget.hpp"

#include "otg/configfs.hpp"
#include "otg/udc.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tessery::otg {
namespace {

namespace fs = std::filesystem;
using config::HidBackendKind;
using config::OtgEndpointBudget;
using config::OtgHidProfile;

struct BudgetCase {
  OtgHidProfile profile;
  bool leds;
  bool msd;
  OtgEndpointBudget budget;
  const char* udc;    // the only listed controller; nullptr: none
  const char* error;  // nullptr: accepted
};

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("tessery-gadget-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(OtgGadget, EndpointBudgetOfEachSelection) {
  const BudgetCase cases[] = {
      {OtgHidProfile::full, false, false, OtgEndpointBudget::five, nullptr, nullptr},
      {OtgHidProfile::full, true, false, OtgEndpointBudget::five, nullptr, nullptr},
      {OtgHidProfile::full, true, true, OtgEndpointBudget::five, nullptr,
       "Bad request: OTG selection requires 7 endpoints, but the configured limit is 5"},
      {OtgHidProfile::full, false, true, OtgEndpointBudget::six, nullptr, nullptr},
      {OtgHidProfile::full, true, true, OtgEndpointBudget::unlimited, nullptr, nullptr},
      {OtgHidProfile::full_no_consumer, true, true, OtgEndpointBudget::six, nullptr, nullptr},
      {OtgHidProfile::full, false, true, OtgEndpointBudget::auto_, "musb-hdrc.1.auto",
       "Bad request: OTG selection requires 6 endpoints, but the configured limit is 5"},
      {OtgHidProfile::full, false, true, OtgEndpointBudget::auto_, "fe980000.usb", nullptr},
      {OtgHidProfile::full, false, true, OtgEndpointBudget::auto_, nullptr, nullptr},
      {OtgHidProfile::legacy_mouse_relative, true, true, OtgEndpointBudget::five, nullptr,
       nullptr},  // no keyboard: no LED endpoint
      {OtgHidProfile::custom, false, false, OtgEndpointBudget::five, nullptr,
       "Bad request: OTG HID functions cannot be empty"},
  };
  for (const auto& c : cases) {
    TempDir udc;
    if (c.udc) fs::create_directories(udc.path() / c.udc);
    config::HidConfig hid;
    hid.backend = HidBackendKind::otg;
    hid.otg_profile = c.profile;
    hid.otg_keyboard_leds = c.leds;
    hid.otg_endpoint_budget = c.budget;
    if (c.profile == OtgHidProfile::custom) hid.otg_functions = {false, false, false, false};
    auto result = resolve_otg_hid_functions(hid, c.msd, udc.path());
    if (c.error) {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().message(), c.error);
    } else {
      EXPECT_TRUE(result) << (result ? "" : result.error().message());
    }
  }
}

TEST(OtgGadget, DesiredStateFollowsTheSection) {
  TempDir udc;
  fs::create_directories(udc.path() / "fe980000.usb");
  OtgRoots roots;
  roots.udc_class = udc.path();
  config::HidConfig hid;
  hid.backend = HidBackendKind::otg;
  hid.otg_profile = OtgHidProfile::legacy_keyboard;
  hid.otg_keyboard_leds = true;
  auto d = build_otg_desired_state(hid, true, roots);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->functions.keyboard);
  EXPECT_FALSE(d->functions.mouse_relative || d->functions.mouse_absolute || d->functions.consumer);
  EXPECT_TRUE(d->keyboard_leds);
  EXPECT_TRUE(d->msd);
  EXPECT_EQ(d->udc, "fe980000.usb");
  EXPECT_EQ(d->descriptor.serial_number, "0123456789");
  EXPECT_EQ(d->endpoint_limit, 6u);

  hid.otg_udc = "  other.usb ";
  EXPECT_EQ(build_otg_desired_state(hid, false, roots)->udc, "other.usb");

  hid.backend = HidBackendKind::ch9329;  // the gadget then only carries virtual media
  auto msd_only = build_otg_desired_state(hid, true, roots);
  ASSERT_TRUE(msd_only);
  EXPECT_FALSE(msd_only->has_hid());
  EXPECT_TRUE(msd_only->msd);
  EXPECT_TRUE(build_otg_desired_state(hid, false, roots)->empty());
}

TEST(OtgGadget, UdcHelpers) {
  EXPECT_TRUE(is_musb_udc("musb-hdrc.1.auto"));
  EXPECT_TRUE(is_musb_udc("MUSB"));
  EXPECT_FALSE(is_musb_udc("fe980000.usb"));
  EXPECT_EQ(hid_function_dev_path("hid.usb3", "/dev"), fs::path{"/dev/hidg3"});
  EXPECT_EQ(hid_function_dev_path("mass_storage.usb0", "/dev"), std::nullopt);
  EXPECT_EQ(hid_function_dev_path("hid.usbx", "/dev"), std::nullopt);
  TempDir dir;
  EXPECT_TRUE(wait_for_device_nodes({dir.path()}, std::chrono::milliseconds(0)));
  EXPECT_FALSE(wait_for_device_nodes({dir.path() / "nope"}, std::chrono::milliseconds(30)));
}

TEST(OtgRoots, MoveUnderOnePrefix) {
  auto r = OtgRoots::under("/tmp/t");
  EXPECT_EQ(r.configfs, fs::path{"/tmp/t/sys/kernel/config/usb_gadget"});
  EXPECT_EQ(r.udc_class, fs::path{"/tmp/t/sys/class/udc"});
  EXPECT_EQ(r.dev, fs::path{"/tmp/t/dev"});
  EXPECT_EQ(r.proc_mounts, fs::path{"/tmp/t/proc/mounts"});
}

TEST(Configfs, AttributesAndLuns) {
  TempDir dir;
  auto file = dir.path() / "attr";
  ASSERT_TRUE(write_configfs_attr(file, "abc"));
  ASSERT_TRUE(write_configfs_attr(dir.path() / "empty", ""));
  ASSERT_TRUE(write_configfs_attr(dir.path() / "nl", "x\n"));
  auto raw = [](const fs::path& p) {
    std::ifstream in{p};
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  EXPECT_EQ(raw(file), "abc\n");
  EXPECT_EQ(raw(dir.path() / "empty"), "\n");
  EXPECT_EQ(raw(dir.path() / "nl"), "x\n");
  EXPECT_EQ(read_configfs_attr(dir.path(), "attr"), "abc");
  EXPECT_EQ(read_configfs_attr(dir.path(), "missing"), "");
  auto failed = write_configfs_attr(dir.path() / "no" / "such", "1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Internal error: Failed to open " +
                                          (dir.path() / "no" / "such").string() +
                                          ": No such file or directory (os error 2)");
  EXPECT_EQ(configfs_function_path("mass_storage.usb0", "/g", 3),
            fs::path{"/g/functions/mass_storage.usb0/lun.3"});

  auto lun = dir.path() / "functions" / "mass_storage.usb0" / "lun.0";
  EXPECT_TRUE(disconnect_lun("mass_storage.usb0", dir.path(), 0));  // no LUN: nothing to do
  fs::create_directories(lun);
  std::ofstream{lun / "file"} << "/images/a.iso\n";
  ASSERT_TRUE(disconnect_lun("mass_storage.usb0", dir.path(), 0));
  EXPECT_EQ(raw(lun / "file"), "\n");
  std::ofstream{lun / "file"} << "/images/a.iso\n";
  std::ofstream{lun / "forced_eject"} << "";
  ASSERT_TRUE(disconnect_lun("mass_storage.usb0", dir.path(), 0));
  EXPECT_EQ(raw(lun / "forced_eject"), "1\n");
  EXPECT_EQ(raw(lun / "file"), "/images/a.iso\n");  // forced_eject did the work
}

// An attribute the kernel refuses is staged as a directory: no write opens it, not even root's.
TEST(Configfs, DisconnectLunFallsBackToFileAndReturnsItsRefusal) {
  enum class Attr { absent, writable, refusing };
  struct Case {
    const char* name;
    Attr forced_eject, file;
    const char* file_after;  // what "file" then holds; nullptr: not looked at
  };
  const Case cases[] = {
      {"forced_eject alone does it", Attr::writable, Attr::refusing, nullptr},
      {"a refused forced_eject falls back to file", Attr::refusing, Attr::writable, "\n"},
      {"without forced_eject file is cleared", Attr::absent, Attr::writable, "\n"},
      {"without forced_eject a refused file fails", Attr::absent, Attr::refusing, nullptr},
      {"both refused fail", Attr::refusing, Attr::refusing, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto gadget = OtgRoots::under(dir.path()).configfs / "tessery";
    auto lun = configfs_function_path("mass_storage.usb0", gadget, 0);
    fs::create_directories(lun);
    auto stage = [&](const char* name, Attr a) {
      if (a == Attr::writable) std::ofstream{lun / name} << "/images/a.iso\n";
      if (a == Attr::refusing) fs::create_directory(lun / name);
    };
    stage("forced_eject", c.forced_eject);
    stage("file", c.file);
    auto done = disconnect_lun("mass_storage.usb0", gadget, 0);
    bool eject_works = c.forced_eject == Attr::writable || c.file == Attr::writable;
    ASSERT_EQ(static_cast<bool>(done), eject_works);
    if (!done) {
      EXPECT_EQ(done.error().message(), "Internal error: Failed to open " +
                                            (lun / "file").string() +
                                            ": Is a directory (os error 21)");
      continue;
    }
    if (c.forced_eject == Attr::writable) {
      std::ifstream in{lun / "forced_eject"};
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1\n");
    }
    if (c.file_after) {
      std::ifstream in{lun / "file"};
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file_after);
    }
  }
}

}  // namespace
}  // namespace tessery::otg
