#pragma once

#include "config/sections.hpp"
#include "error.hpp"
#include "hid/controller.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessery::otg {
class OtgService;
}

namespace tessery::hid {

struct OtgDescriptorConfigUpdate {
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
};
struct OtgHidFunctionsUpdate {
  std::optional<bool> keyboard;
  std::optional<bool> mouse_relative;
  std::optional<bool> mouse_absolute;
  std::optional<bool> consumer;
};
/// The body of PATCH /api/config/hid: every member optional, null equal to absent.
struct HidConfigUpdate {
  std::optional<config::HidBackendKind> backend;
  std::optional<std::string> ch9329_port;
  std::optional<std::uint32_t> ch9329_baudrate;
  std::optional<std::string> otg_udc;
  std::optional<OtgDescriptorConfigUpdate> otg_descriptor;
  std::optional<config::OtgHidProfile> otg_profile;
  std::optional<config::OtgEndpointBudget> otg_endpoint_budget;
  std::optional<OtgHidFunctionsUpdate> otg_functions;
  std::optional<bool> otg_keyboard_leds;
  std::optional<bool> mouse_absolute;
};

/// Strict reading: a member given twice, a wrong JSON type, a number out of range or an unknown
/// enumeration string is refused (BadRequest with the reason); unknown members are ignored.
Result<HidConfigUpdate> parse_hid_config_update(std::string_view body);

/// The checks on the update alone: baud rate, descriptor string lengths (UTF-8 bytes, 126 at most).
Result<void> validate_hid_update(const HidConfigUpdate& update);

/// Members merge one by one, nested objects too; `otg_udc` can be replaced, never cleared.
config::HidConfig merge_hid_update(config::HidConfig current, const HidConfigUpdate& update);

/// The gadget selection of the merged section against the endpoint budget. Run before saving,
/// so a section the gadget cannot be built from is never stored.
Result<void> validate_hid_section(const config::HidConfig& merged, bool msd_enabled,
                                  const std::filesystem::path& udc_class = "/sys/class/udc");

struct HidApplyPlan {
  BackendSpec target;
  bool leaving_otg = false;  // reload first, so the OTG back-end lets go of the nodes
  bool rebuild_gadget = false;
};
HidApplyPlan plan_hid_apply(const config::HidConfig& old_section,
                            const config::HidConfig& new_section,
                            const std::filesystem::path& udc_class = "/sys/class/udc");

/// The apply step after the section was saved: gadget rebuild and back-end reload in the order
/// the plan gives. Failures: the gadget's own error, or Config "HID reload failed: {}".
asio::awaitable<Result<void>> apply_hid_config(config::HidConfig old_section,
                                               config::HidConfig new_section, bool msd_enabled,
                                               std::shared_ptr<HidController> controller,
                                               std::shared_ptr<otg::OtgService> otg);

}  // namespace tessery::hid
