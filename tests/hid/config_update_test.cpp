#include "hid/config_update.hpp"

#include <gtest/gtest.h>

namespace tessery::hid {
namespace {

using config::HidBackendKind;
using config::OtgEndpointBudget;
using config::OtgHidProfile;

TEST(HidConfigUpdate, ReadsMembersStrictlyAndTreatsNullAsAbsent) {
  auto u = parse_hid_config_update(
      R"({"backend":"ch9329","ch9329_baudrate":115200,"otg_udc":null,"otg_descriptor":{"product":"P","vendor_id":4660},)"
      R"("otg_functions":{"consumer":false},"otg_endpoint_budget":"unlimited","unknown":1})");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->backend, HidBackendKind::ch9329);
  EXPECT_EQ(u->ch9329_baudrate, 115200u);
  EXPECT_FALSE(u->otg_udc);
  EXPECT_EQ(u->otg_descriptor->product, "P");
  EXPECT_EQ(u->otg_descriptor->vendor_id, 0x1234);
  EXPECT_FALSE(u->otg_descriptor->manufacturer);
  EXPECT_EQ(u->otg_functions->consumer, false);
  EXPECT_FALSE(u->otg_functions->keyboard);
  EXPECT_EQ(u->otg_endpoint_budget, OtgEndpointBudget::unlimited);

  const char* refused[] = {
      R"({"backend":"usb"})",                   // not a variant
      R"({"backend":"otg","backend":"none"})",  // given twice
      R"({"otg_descriptor":{"product":"a","product":"b"}})",
      R"({"ch9329_baudrate":"9600"})",              // wrong type
      R"({"otg_descriptor":{"vendor_id":65536}})",  // out of range
      R"({"otg_descriptor":{"vendor_id":-1}})",
      R"({"otg_keyboard_leds":1})",
      R"([1])",
      R"({"backend":)",
  };
  for (auto body : refused) {
    auto r = parse_hid_config_update(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind(), AppError::Kind::bad_request) << body;
  }
}

// A deep document is refused at the first level too many, not built first: 128 levels read,
// one more does not, whatever member holds it.
TEST(HidConfigUpdate, NestingDeeperThanTheLimitIsRefusedWhileParsing) {
  auto nested = [](std::size_t depth) {
    return R"({"backend":"none","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  auto within = parse_hid_config_update(nested(128));  // read; the unknown member is ignored
  EXPECT_TRUE(within) << within.error().message();
  for (std::size_t depth : {129u, 1'000'000u}) {
    auto r = parse_hid_config_update(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().kind(), AppError::Kind::bad_request);
    EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos)
        << r.error().message();
  }
}

TEST(HidConfigUpdate, FieldChecks) {
  struct Case {
    HidConfigUpdate update;
    const char* error;
  };
  auto descriptor = [](std::optional<std::string> m, std::optional<std::string> p,
                       std::optional<std::string> s) {
    HidConfigUpdate u;
    u.otg_descriptor = OtgDescriptorConfigUpdate{{}, {}, std::move(m), std::move(p), std::move(s)};
    return u;
  };
  auto baud = [](std::uint32_t b) {
    HidConfigUpdate u;
    u.ch9329_baudrate = b;
    return u;
  };
  std::string two_byte_63, two_byte_64;
  for (int i = 0; i < 63; ++i) two_byte_63 += "\xC3\xA9";  // é
  two_byte_64 = two_byte_63 + "\xC3\xA9";
  const char* baud_error =
      "Bad request: Invalid baudrate: must be 9600, 19200, 38400, 57600, or 115200";
  const Case cases[] = {
      {baud(9600), nullptr},
      {baud(115200), nullptr},
      {baud(4800), baud_error},
      {baud(230400), baud_error},
      {descriptor(std::string(126, 'm'), {}, {}), nullptr},
      {descriptor(std::string(127, 'm'), {}, {}),
       "Bad request: Manufacturer string too long (max 126 chars)"},
      {descriptor({}, two_byte_63, {}), nullptr},
      {descriptor({}, two_byte_64, {}), "Bad request: Product string too long (max 126 chars)"},
      {descriptor({}, {}, std::string(127, 's')),
       "Bad request: Serial number string too long (max 126 chars)"},
  };
  for (const auto& c : cases) {
    auto r = validate_hid_update(c.update);
    if (c.error) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST(HidConfigUpdate, MergeKeepsWhatTheUpdateLeavesOut) {
  config::HidConfig current;
  current.otg_udc = "a.usb";
  current.otg_descriptor.serial_number = "S1";
  auto u = parse_hid_config_update(
      R"({"otg_descriptor":{"vendor_id":1},"otg_functions":{"consumer":false}})");
  ASSERT_TRUE(u);
  auto merged = merge_hid_update(current, *u);
  EXPECT_EQ(merged.otg_descriptor.vendor_id, 1);
  EXPECT_EQ(merged.otg_descriptor.product_id, 0x0104);
  EXPECT_EQ(merged.otg_descriptor.manufacturer, "Tessery");
  EXPECT_EQ(merged.otg_descriptor.serial_number, "S1");
  EXPECT_FALSE(merged.otg_functions.consumer);
  EXPECT_TRUE(merged.otg_functions.keyboard);
  EXPECT_EQ(merged.otg_udc, "a.usb");
}

// The section is checked on the merged copy, before anything is saved.
TEST(HidConfigUpdate, MergedSectionMustFitTheEndpointBudget) {
  config::HidConfig hid;
  hid.backend = HidBackendKind::otg;
  hid.otg_keyboard_leds = true;
  hid.otg_endpoint_budget = OtgEndpointBudget::five;
  auto r = validate_hid_section(hid, true, "/nonexistent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Bad request: OTG selection requires 7 endpoints, but the configured limit is 5");
  hid.otg_profile = OtgHidProfile::custom;
  hid.otg_functions = {false, false, false, false};
  EXPECT_EQ(validate_hid_section(hid, false, "/nonexistent").error().message(),
            "Bad request: OTG HID functions cannot be empty");
  hid.backend = HidBackendKind::none;  // not OTG: nothing to check
  EXPECT_TRUE(validate_hid_section(hid, true, "/nonexistent"));
}

TEST(HidConfigUpdate, ApplyPlanOrdersReloadAndRebuild) {
  config::HidConfig otg, none, ch9329;
  otg.backend = HidBackendKind::otg;
  none.backend = HidBackendKind::none;
  ch9329.backend = HidBackendKind::ch9329;
  auto leaving = plan_hid_apply(otg, none, "/nonexistent");
  EXPECT_TRUE(leaving.leaving_otg);
  EXPECT_TRUE(leaving.rebuild_gadget);
  EXPECT_EQ(leaving.target.kind, HidBackendKind::none);
  auto entering = plan_hid_apply(none, otg, "/nonexistent");
  EXPECT_FALSE(entering.leaving_otg);
  EXPECT_TRUE(entering.rebuild_gadget);
  auto changed_mouse = ch9329;
  changed_mouse.mouse_absolute = false;
  auto serial = plan_hid_apply(ch9329, changed_mouse, "/nonexistent");
  EXPECT_FALSE(serial.rebuild_gadget);
  EXPECT_EQ(serial.target.kind, HidBackendKind::ch9329);
  EXPECT_EQ(serial.target.ch9329_port, "/dev/ttyUSB0");
  auto renamed = ch9329;
  renamed.otg_descriptor.product = "X";
  EXPECT_TRUE(plan_hid_apply(ch9329, renamed, "/nonexistent").rebuild_gadget);
}

}  // namespace
}  // namespace tessery::hid
