/*
 * Runs run_otg_self_check() on a directory tree under the temporary directory that takes the place
 * of configfs, the UDC class, /proc/mounts and /dev. The fixture starts from an almost empty tree;
 * healthy() fills it and lets reconcile_gadget() build the gadget that the checks then read. The
 * tests take a report of the empty, the healthy or a spoiled tree and compare ids, levels, hints
 * and JSON.
 */
#include "otg/self_check.hpp"

#include "otg/configfs.hpp"
#include "otg/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tessery::otg {
namespace {

namespace fs = std::filesystem;

// "id ok level" per item, in order: the shape of a report at a glance.
std::vector<std::string> shape(const OtgSelfCheckReport& r) {
  std::vector<std::string> out;
  for (auto& c : r.checks)
    out.push_back(c.id + (c.ok ? " ok " : " fail ") +
                  (c.level == CheckLevel::info   ? "info"
                   : c.level == CheckLevel::warn ? "warn"
                                                 : "error"));
  return out;
}

class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's trees. What an aborted run left under the same name is cleared below.
    base_ = fs::temp_directory_path() /
            ("tessery-selfcheck-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    roots_.configfs = base_ / "config" / "usb_gadget";
    roots_.config_mount = base_ / "config";
    roots_.udc_class = base_ / "udc";
    roots_.dev = base_ / "dev";
    roots_.sys_module = base_ / "module";
    roots_.proc_mounts = base_ / "mounts";
    roots_.modules_builtin = base_ / "modules.builtin";
    // This also creates base_, without which healthy() could not write the mounts file. Nothing
    // else exists yet, and BoardWithoutUdcDirectory relies on that.
    fs::create_directories(roots_.dev);
  }
  void TearDown() override { fs::remove_all(base_); }

  // A board whose gadget is built, bound and enumerated by a host.
  void healthy() {
    fs::create_directories(roots_.configfs);
    fs::create_directories(roots_.sys_module / "libcomposite");
    std::ofstream{roots_.proc_mounts} << "configfs " << roots_.config_mount.string()
                                      << " configfs rw 0 0\n";
    fs::create_directories(roots_.udc_class / "fe980000.usb");
    std::ofstream{roots_.udc_class / "fe980000.usb" / "state"} << "configured\n";
    // Written with a trailing newline, as sysfs attributes have one; the report is expected to
    // hold the bare "high-speed".
    std::ofstream{roots_.udc_class / "fe980000.usb" / "current_speed"} << "high-speed\n";
    OtgDesiredState d;
    d.functions = {true, true, true, true};
    d.msd = true;
    d.descriptor = OtgService::default_descriptor();
    d.udc = "fe980000.usb";
    ASSERT_TRUE(reconcile_gadget(roots_, d));
    // No kernel makes device nodes for a gadget in plain directories, so empty files hidg0 to
    // hidg3 stand for the four functions.
    for (int i = 0; i < 4; ++i) std::ofstream{roots_.dev / ("hidg" + std::to_string(i))};
  }

  fs::path base_;
  OtgRoots roots_;
  config::HidConfig otg_ = [] {
    config::HidConfig h;
    h.backend = config::HidBackendKind::otg;
    return h;
  }();
};

TEST_F(SelfCheck, HealthyBoardPassesEveryCheck) {
  healthy();
  auto r = run_otg_self_check(otg_, roots_);
  // Comparing whole vectors also catches a check that is missing, added or moved. The lookups
  // checks[1] and checks[0] below rest on this order.
  EXPECT_EQ(shape(r), (std::vector<std::string>{
                          "udc_has_entries ok info", "configured_udc_valid ok info",
                          "configfs_mounted ok info", "usb_gadget_dir_exists ok info",
                          "libcomposite_loaded ok info", "ondrel_gadget_exists ok info",
                          "other_gadgets ok info", "ondrel_bound_udc ok info",
                          "hid_functions_present ok info", "config_c1_exists ok info",
                          "function_links_ok ok info", "hid_device_nodes ok info",
                          "udc_conflict ok info", "udc_state ok info", "udc_speed ok info"}));
  // A check that passes may still carry a hint.
  EXPECT_EQ(r.checks[1].hint,
            "You can set hid_otg_udc in settings to avoid ambiguity in multi-controller setups");
  // ordered_json keeps the keys in the order of the text; plain json would sort them and hide a
  // change of order.
  auto json = nlohmann::ordered_json::parse(r.to_json());
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"overall_ok", "error_count", "warning_count", "hid_backend",
                                      "selected_udc", "bound_udc", "udc_state", "udc_speed",
                                      "available_udcs", "other_gadgets", "checks"}));
  EXPECT_EQ(json["overall_ok"], true);
  EXPECT_EQ(json["hid_backend"], "Otg");
  EXPECT_EQ(json["bound_udc"], "fe980000.usb");
  EXPECT_EQ(json["udc_speed"], "high-speed");
  EXPECT_EQ(
      json["checks"][0].dump(),
      R"({"id":"udc_has_entries","ok":true,"level":"info","message":"Check available UDC entries","hint":null,"path":")" +
          roots_.udc_class.string() + "\"}");
}

TEST_F(SelfCheck, BoardWithoutUdcDirectory) {
  auto r = run_otg_self_check(otg_, roots_);
  // Seven items where the healthy board has fifteen: without the gadget directory, the checks on
  // the gadget's functions, links and device nodes are left out, not reported as failed.
  EXPECT_EQ(shape(r), (std::vector<std::string>{
                          "udc_dir_exists fail error", "configured_udc_valid fail warn",
                          "usb_gadget_dir_exists fail error", "libcomposite_loaded fail error",
                          "udc_conflict ok info", "udc_state fail warn", "udc_speed fail warn"}));
  auto json = nlohmann::ordered_json::parse(r.to_json());
  EXPECT_EQ(json["overall_ok"], false);
  EXPECT_EQ(json["error_count"], 3);
  EXPECT_EQ(json["warning_count"], 3);
  // Single values that could not be found are left out of the JSON, while the two lists stay as
  // empty arrays.
  EXPECT_FALSE(json.contains("selected_udc"));
  EXPECT_FALSE(json.contains("udc_state"));
  EXPECT_EQ(json["available_udcs"], nlohmann::ordered_json::array());
  EXPECT_EQ(json["other_gadgets"], nlohmann::ordered_json::array());
}

TEST_F(SelfCheck, MissingGadgetWeighsByBackendAndContentionIsFound) {
  healthy();
  remove_gadget(roots_);
  auto as_otg = run_otg_self_check(otg_, roots_);
  auto ch9329 = otg_;
  ch9329.backend = config::HidBackendKind::ch9329;
  auto as_ch9329 = run_otg_self_check(ch9329, roots_);
  // Finds an item by id, since positions shift with the set of checks that ran. An id the report
  // lacks gives a default item.
  auto item = [](const OtgSelfCheckReport& r, const std::string& id) {
    for (auto& c : r.checks)
      if (c.id == id) return c;
    return SelfCheckItem{};
  };
  // The same tree is judged twice: a missing gadget is an error for the backend that works through
  // it and only a warning for ch9329.
  EXPECT_EQ(item(as_otg, "ondrel_gadget_exists").level, CheckLevel::error);
  EXPECT_EQ(item(as_ch9329, "ondrel_gadget_exists").level, CheckLevel::warn);
  EXPECT_EQ(as_ch9329.hid_backend, "Ch9329");

  // Another service's gadget holds our controller.
  fs::create_directories(roots_.configfs / "g1");
  // Our own gadget is still removed at this point, so the conflict comes from g1 alone, whose UDC
  // file names fe980000.usb.
  ASSERT_TRUE(write_configfs_attr(roots_.configfs / "g1" / "UDC", "fe980000.usb"));
  std::ofstream{roots_.udc_class / "fe980000.usb" / "state"} << "not attached\n";
  auto r = run_otg_self_check(otg_, roots_);
  EXPECT_EQ(r.other_gadgets, std::vector<std::string>{"g1"});
  EXPECT_EQ(item(r, "other_gadgets").level, CheckLevel::warn);
  EXPECT_EQ(item(r, "udc_conflict").level, CheckLevel::error);
  EXPECT_EQ(item(r, "udc_state").hint,
            "Ensure target host is connected and has recognized the USB device");
  EXPECT_EQ(r.udc_state, "not attached");
}

}  // namespace
}  // namespace tessery::otg
