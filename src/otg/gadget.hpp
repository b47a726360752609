#pragma once

#include "config/sections.hpp"
#include "error.hpp"
#include "otg/roots.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tessery::otg {

/// The gadget's HID nodes; a function that is not part of the gadget has no path.
struct HidDevicePaths {
  std::optional<std::filesystem::path> keyboard;
  std::optional<std::filesystem::path> mouse_rel;
  std::optional<std::filesystem::path> mouse_abs;
  std::optional<std::filesystem::path> consumer;
  bool any() const { return keyboard || mouse_rel || mouse_abs || consumer; }
  friend bool operator==(const HidDevicePaths&, const HidDevicePaths&) = default;
};

/// The gadget to build. No function at all means no gadget.
struct OtgDesiredState {
  config::OtgHidFunctions functions{false, false, false, false};
  bool keyboard_leds = false;
  bool msd = false;
  config::OtgDescriptorConfig descriptor;  // serial_number always set
  std::optional<std::string> udc;          // none: no controller to bind
  std::optional<unsigned> endpoint_limit;  // none: unlimited
  bool has_hid() const {
    return functions.keyboard || functions.mouse_relative || functions.mouse_absolute ||
           functions.consumer;
  }
  bool empty() const { return !has_hid() && !msd; }
};

bool operator==(const OtgDesiredState& a, const OtgDesiredState& b);

inline constexpr const char* kDefaultSerialNumber = "0123456789";
inline constexpr const char* kGadgetName = "tessery";
inline constexpr const char* kMsdFunctionName = "mass_storage.usb0";

/// The function set of the section's profile ("custom": the stored flags).
config::OtgHidFunctions effective_otg_functions(const config::HidConfig& hid);
/// LED output only with the switch on and a keyboard in the set.
bool effective_keyboard_leds(const config::HidConfig& hid);
/// `otg_udc` trimmed when not empty, else the first listed UDC; none unless the back-end is OTG.
std::optional<std::string> resolve_otg_udc(const config::HidConfig& hid,
                                           const std::filesystem::path& udc_class);
/// None unless the back-end is OTG; "auto" is 5 on a MUSB controller and 6 otherwise.
std::optional<unsigned> resolved_otg_endpoint_limit(const config::HidConfig& hid,
                                                    const std::filesystem::path& udc_class);
/// Checks the section's gadget selection while the back-end is OTG: the function set when it
/// fits the endpoint budget, nullopt for another back-end, BadRequest otherwise.
Result<std::optional<config::OtgHidFunctions>> resolve_otg_hid_functions(
    const config::HidConfig& hid, bool msd_enabled, const std::filesystem::path& udc_class);
/// A refusal of `resolve_otg_hid_functions` as a person reads it: a count over the budget is
/// followed by what frees endpoints; any other error is returned as it is.
AppError with_endpoint_advice(const AppError& error);
/// The gadget derived from the `hid` section and `msd.enabled`.
Result<OtgDesiredState> build_otg_desired_state(const config::HidConfig& hid, bool msd_enabled,
                                                const OtgRoots& roots);

}  // namespace tessery::otg
