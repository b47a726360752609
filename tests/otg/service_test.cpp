/*
 * Applies desired gadget states to a tree of plain directories and reads back the attribute files
 * and symlinks that result. Most tests call reconcile_gadget() directly, often several times on
 * one tree, so each step starts from what the step before left there. The last test goes through
 * OtgService and its coroutines, which report the functions of the state applied last.
 */
#include "otg/service.hpp"

#include "otg/configfs.hpp"
#include "otg/report_descriptors.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tessery::otg {
namespace {

namespace fs = std::filesystem;

// Gives the bytes of a file untouched, with zero bytes and the final newline kept, as binary
// descriptors and exact output need. A file that cannot be opened gives an empty string.
std::string raw(const fs::path& p) {
  std::ifstream in{p, std::ios::binary};
  return {std::istreambuf_iterator<char>(in), {}};
}

// A temporary tree stands in for configfs, the UDC list and /dev.
class GadgetTree : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("tessery-configfs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    roots_.configfs = base_ / "usb_gadget";
    roots_.udc_class = base_ / "udc";
    roots_.dev = base_ / "dev";
    // With this directory in place reconcile_gadget() has no need to load a module; the modprobe
    // test removes it to take that path.
    fs::create_directories(roots_.configfs);
    fs::create_directories(roots_.udc_class / "fe980000.usb");
    fs::create_directories(roots_.dev);
  }
  void TearDown() override { fs::remove_all(base_); }

  // The largest state the tests use. Each test starts from it and switches parts off, so that a
  // difference between two calls comes down to the fields changed.
  OtgDesiredState full(bool msd = true) {
    OtgDesiredState d;
    // In order: keyboard, relative mouse, absolute mouse, consumer control.
    d.functions = {true, true, true, true};
    d.keyboard_leds = true;
    d.msd = msd;
    d.descriptor = OtgService::default_descriptor();
    d.udc = "fe980000.usb";
    return d;
  }
  fs::path gadget() const { return roots_.configfs / "tessery"; }

  fs::path base_;
  OtgRoots roots_;
};

TEST_F(GadgetTree, BuildsTheGadgetWithEveryAttributeItNeeds) {
  ASSERT_TRUE(reconcile_gadget(roots_, full()));
  auto g = gadget();
  EXPECT_EQ(read_configfs_attr(g, "idVendor"), "0x1d6b");
  EXPECT_EQ(read_configfs_attr(g, "idProduct"), "0x0104");
  EXPECT_EQ(read_configfs_attr(g / "strings" / "0x409", "manufacturer"), "Tessery");
  EXPECT_EQ(read_configfs_attr(g / "strings" / "0x409", "product"), "Tessery USB Device");
  EXPECT_EQ(read_configfs_attr(g / "strings" / "0x409", "serialnumber"), "0123456789");
  EXPECT_EQ(read_configfs_attr(g, "UDC"), "fe980000.usb");
  struct Expected {
    const char* name;
    HidFunctionSpec spec;
  };
  // The position decides the number: the keyboard is hid.usb0 and the consumer control hid.usb3,
  // matching /dev/hidg0 to hidg3 at the end of this test.
  const Expected functions[] = {{"hid.usb0", keyboard_function(true)},
                                {"hid.usb1", mouse_relative_function()},
                                {"hid.usb2", mouse_absolute_function()},
                                {"hid.usb3", consumer_function()}};
  for (const auto& f : functions) {
    auto dir = g / "functions" / f.name;
    EXPECT_EQ(read_configfs_attr(dir, "protocol"), std::to_string(f.spec.protocol)) << f.name;
    EXPECT_EQ(read_configfs_attr(dir, "subclass"), std::to_string(f.spec.subclass)) << f.name;
    EXPECT_EQ(read_configfs_attr(dir, "report_length"), std::to_string(f.spec.report_length))
        << f.name;
    // The descriptor is binary and may hold zero bytes, so it is compared through raw() and not as
    // a text attribute.
    EXPECT_EQ(raw(dir / "report_desc"),
              std::string(f.spec.report_desc.begin(), f.spec.report_desc.end()))
        << f.name;
    // A function belongs to the configuration through a symlink in c.1, which has to name the
    // function directory by its full path.
    EXPECT_EQ(fs::read_symlink(g / "configs" / "c.1" / f.name), dir) << f.name;
  }
  EXPECT_EQ(read_configfs_attr(g / "functions" / "hid.usb0", "no_out_endpoint"),
            "0");  // LED output
  EXPECT_EQ(read_configfs_attr(g / "functions" / "hid.usb1", "no_out_endpoint"), "1");
  auto lun = g / "functions" / "mass_storage.usb0" / "lun.0";
  EXPECT_EQ(read_configfs_attr(lun, "removable"), "1");
  EXPECT_EQ(read_configfs_attr(lun, "ro"), "0");
  EXPECT_TRUE(fs::is_symlink(g / "configs" / "c.1" / "mass_storage.usb0"));
  // The paths follow from the desired state alone: no hidg file exists in this tree, yet four are
  // returned.
  EXPECT_EQ(gadget_hid_paths(roots_, full()),
            (HidDevicePaths{roots_.dev / "hidg0", roots_.dev / "hidg1", roots_.dev / "hidg2",
                            roots_.dev / "hidg3"}));
}

TEST_F(GadgetTree, ReconcileChangesOnlyWhatDiffers) {
  ASSERT_TRUE(reconcile_gadget(roots_, full()));
  auto lun_file = gadget() / "functions" / "mass_storage.usb0" / "lun.0" / "file";
  ASSERT_TRUE(write_configfs_attr(lun_file, "/images/a.iso"));  // what virtual media attached

  // Same state: nothing is touched, not even unbound.
  ASSERT_TRUE(write_configfs_attr(gadget() / "UDC", "fe980000.usb"));
  // The write time is the evidence: had the function been rebuilt or rewritten, the descriptor
  // would carry a newer one.
  auto before = fs::last_write_time(gadget() / "functions" / "hid.usb0" / "report_desc");
  ASSERT_TRUE(reconcile_gadget(roots_, full()));
  EXPECT_EQ(fs::last_write_time(gadget() / "functions" / "hid.usb0" / "report_desc"), before);

  // Keyboard only, no LEDs: the HID functions are rebuilt, mass storage keeps its medium.
  auto keyboard = full();
  keyboard.functions = {
      .keyboard = true, .mouse_relative = false, .mouse_absolute = false, .consumer = false};
  keyboard.keyboard_leds = false;
  ASSERT_TRUE(reconcile_gadget(roots_, keyboard));
  EXPECT_EQ(read_configfs_attr(gadget() / "functions" / "hid.usb0", "report_length"), "8");
  // This was "0" while the LEDs were on. The attribute is negated, so "1" means that the keyboard
  // takes no output reports over an endpoint of its own.
  EXPECT_EQ(read_configfs_attr(gadget() / "functions" / "hid.usb0", "no_out_endpoint"), "1");
  EXPECT_FALSE(fs::exists(gadget() / "functions" / "hid.usb1"));
  // symlink_status() looks at the link itself. A plain exists() follows it and would also say
  // false for a link left dangling after its function was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(gadget() / "configs" / "c.1" / "hid.usb1")));
  // The medium was written by the test and not by reconcile_gadget(), so it survives only if the
  // mass storage function was left alone.
  EXPECT_EQ(read_configfs_attr(lun_file.parent_path(), "file"), "/images/a.iso");
  EXPECT_EQ(read_configfs_attr(gadget(), "UDC"), "fe980000.usb");

  // A new product string only rewrites the descriptor.
  keyboard.descriptor.product = "Other";
  ASSERT_TRUE(reconcile_gadget(roots_, keyboard));
  EXPECT_EQ(read_configfs_attr(gadget() / "strings" / "0x409", "product"), "Other");

  // Without virtual media the function goes; with nothing wanted the gadget goes.
  keyboard.msd = false;
  ASSERT_TRUE(reconcile_gadget(roots_, keyboard));
  EXPECT_FALSE(fs::exists(gadget() / "functions" / "mass_storage.usb0"));
  // A default state wants neither HID functions nor mass storage, which removes the gadget
  // directory itself.
  ASSERT_TRUE(reconcile_gadget(roots_, OtgDesiredState{}));
  EXPECT_FALSE(fs::exists(gadget()));
}

TEST_F(GadgetTree, NoUdcLeavesTheGadgetUnboundAndMissingConfigfsLoadsTheModule) {
  auto d = full(false);
  // Having no controller is not an error: the functions are built all the same and only the
  // binding is left out.
  d.udc.reset();
  ASSERT_TRUE(reconcile_gadget(roots_, d));
  EXPECT_EQ(read_configfs_attr(gadget(), "UDC"), "");
  EXPECT_TRUE(fs::is_directory(gadget() / "functions" / "hid.usb3"));

  // The stand-in modprobe records its arguments and makes configfs appear.
  fs::remove_all(roots_.configfs);
  auto script = base_ / "modprobe";
  {
    // The inner scope closes the script before it is run. Until then its text may sit in the
    // buffer, and Linux refuses to execute a file that is open for writing.
    std::ofstream out{script};
    out << "#!/bin/sh\necho \"$@\" > " << (base_ / "modprobe.args").string() << "\nmkdir -p "
        << roots_.configfs.string() << "\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  roots_.modprobe = script.string();
  ASSERT_TRUE(reconcile_gadget(roots_, full()));
  // echo joins its arguments with blanks, so this text also shows that the module name was the
  // only argument.
  EXPECT_EQ(raw(base_ / "modprobe.args"), "libcomposite\n");
  EXPECT_TRUE(fs::is_directory(gadget()));

  fs::remove_all(roots_.configfs);
  // This command succeeds without creating anything, so the exit status alone does not count: the
  // directory has to be there afterwards.
  roots_.modprobe = "/bin/true";
  auto failed = reconcile_gadget(roots_, full());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Internal error: USB gadget configfs not available at " + roots_.configfs.string());
}

TEST_F(GadgetTree, ServiceExposesWhatWasApplied) {
  // Declared before the service that is given it, so it is destroyed after the service.
  utils::BlockingPool pool{2};
  auto otg = std::make_shared<OtgService>(pool, roots_);
  // The lambda captures nothing and takes its data by value, since parameters are kept in the
  // coroutine frame while captures would live in the lambda object.
  test::run_async([](std::shared_ptr<OtgService> otg, OtgDesiredState d) -> asio::awaitable<void> {
    auto none = co_await otg->hid_functions();
    // EXPECT is used throughout, as the plain return inside ASSERT does not compile in a
    // coroutine. That is why msd is tested by hand before it is read.
    EXPECT_FALSE(none);
    auto applied = co_await otg->apply(d);
    EXPECT_TRUE(applied);
    auto hid = co_await otg->hid_functions();
    EXPECT_TRUE(hid && hid->keyboard_leds && hid->paths.consumer);
    auto msd = co_await otg->msd_function();
    EXPECT_TRUE(msd);
    if (msd) {
      EXPECT_EQ(msd->name, "mass_storage.usb0");
      EXPECT_EQ(msd->gadget_path, otg->roots().configfs / "tessery");
    }
    config::HidConfig section;
    section.backend = config::HidBackendKind::none;
    // With backend none and false as the last argument nothing is left to expose, so gadget_path()
    // comes back empty.
    auto removed = co_await apply_otg_config(otg, section, false);
    EXPECT_TRUE(removed);
    auto path = co_await otg->gadget_path();
    EXPECT_FALSE(path);
  }(otg, full()));
}

}  // namespace
}  // namespace tessery::otg
