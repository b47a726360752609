/*
 * Turns the HID configuration and the virtual media switch into the OtgDesiredState that describes
 * the USB gadget. build_otg_desired_state leads: it has the functions resolved and checked against
 * the endpoint limit, then adds the LEDs, descriptor and controller. Another HID backend is no
 * error; it yields no HID functions, and a controller is then looked up just for virtual media.
 * Apart from the controller lookup under udc_class, the results follow from the arguments.
 */
#include "otg/gadget.hpp"

#include "otg/udc.hpp"

#include <fmt/format.h>

#include <tuple>

namespace tessery::otg {

using config::HidBackendKind;
using config::OtgEndpointBudget;
using config::OtgHidFunctions;
using config::OtgHidProfile;

namespace {

// Lets operator== compare the structs field by field; a field added to them is ignored in
// comparisons until it is listed here.
auto tie(const OtgHidFunctions& f) {
  return std::tie(f.keyboard, f.consumer, f.mouse_absolute, f.mouse_relative);
}
auto tie(const config::OtgDescriptorConfig& d) {
  return std::tie(d.vendor_id, d.product_id, d.manufacturer, d.product, d.serial_number);
}

}  // namespace

bool operator==(const OtgDesiredState& a, const OtgDesiredState& b) {
  return tie(a.functions) == tie(b.functions) && a.keyboard_leds == b.keyboard_leds &&
         a.msd == b.msd && tie(a.descriptor) == tie(b.descriptor) && a.udc == b.udc &&
         a.endpoint_limit == b.endpoint_limit;
}

OtgHidFunctions effective_otg_functions(const config::HidConfig& hid) {
  switch (hid.otg_profile) {
    case OtgHidProfile::full:
      return {true, true, true, true};
    case OtgHidProfile::full_no_consumer:
      return {.keyboard = true, .mouse_relative = true, .mouse_absolute = true, .consumer = false};
    case OtgHidProfile::legacy_keyboard:
      return {
          .keyboard = true, .mouse_relative = false, .mouse_absolute = false, .consumer = false};
    case OtgHidProfile::legacy_mouse_relative:
      return {
          .keyboard = false, .mouse_relative = true, .mouse_absolute = false, .consumer = false};
    case OtgHidProfile::custom:
      return hid.otg_functions;
  }
  // Reached when the profile holds a value that matches no enumerator.
  return hid.otg_functions;
}

bool effective_keyboard_leds(const config::HidConfig& hid) {
  // The LED setting has no effect without a keyboard, so it costs no endpoint in that case either.
  return hid.otg_keyboard_leds && effective_otg_functions(hid).keyboard;
}

std::optional<std::string> resolve_otg_udc(const config::HidConfig& hid,
                                           const std::filesystem::path& udc_class) {
  if (hid.backend != HidBackendKind::otg) return std::nullopt;
  if (hid.otg_udc) {
    // A configured name wins without a check that such a controller exists. A blank one, such as "
    // ", counts as not set and falls through to the first controller listed.
    auto name = trim(*hid.otg_udc);
    if (!name.empty()) return std::string{name};
  }
  auto udcs = list_udcs(udc_class);
  if (udcs.empty()) return std::nullopt;
  return udcs.front();
}

std::optional<unsigned> resolved_otg_endpoint_limit(const config::HidConfig& hid,
                                                    const std::filesystem::path& udc_class) {
  // An empty result means no limit applies, both here and for the unlimited budget.
  if (hid.backend != HidBackendKind::otg) return std::nullopt;
  switch (hid.otg_endpoint_budget) {
    case OtgEndpointBudget::five:
      return 5;
    case OtgEndpointBudget::six:
      return 6;
    case OtgEndpointBudget::unlimited:
      return std::nullopt;
    case OtgEndpointBudget::auto_: {
      auto udc = resolve_otg_udc(hid, udc_class);
      // Without any controller the limit is 6, as for one that is not MUSB.
      return udc && is_musb_udc(*udc) ? 5u : 6u;
    }
  }
  return std::nullopt;
}

Result<std::optional<OtgHidFunctions>> resolve_otg_hid_functions(
    const config::HidConfig& hid, bool msd_enabled, const std::filesystem::path& udc_class) {
  // Success with an empty optional says that HID does not use OTG, which callers must tell apart
  // from an error.
  if (hid.backend != HidBackendKind::otg) return std::optional<OtgHidFunctions>{};
  auto f = effective_otg_functions(hid);
  // One endpoint for each function, one more for the LEDs and two for virtual media. All four
  // functions with LEDs and media need 4 + 1 + 2 = 7, over a limit of 6; keyboard and both mice
  // with media but no LEDs need 3 + 2 = 5 and fit either limit.
  unsigned required = unsigned{f.keyboard} + f.mouse_relative + f.mouse_absolute + f.consumer;
  if (required == 0) return fail(AppError::bad_request("OTG HID functions cannot be empty"));
  if (effective_keyboard_leds(hid)) ++required;
  if (msd_enabled) required += 2;
  auto limit = resolved_otg_endpoint_limit(hid, udc_class);
  if (limit && required > *limit)
    return fail(AppError::bad_request(fmt::format(
        "OTG selection requires {} endpoints, but the configured limit is {}", required, *limit)));
  return std::optional<OtgHidFunctions>{f};
}

AppError with_endpoint_advice(const AppError& error) {
  // Recognises the error by the opening words of the message in resolve_otg_hid_functions;
  // rewording it there without changing this test would lose the advice.
  if (error.kind() != AppError::Kind::bad_request ||
      !error.text().starts_with("OTG selection requires"))
    return error;
  return AppError::bad_request(error.text() +
                               ": turn off virtual media, the keyboard LEDs or a function (media "
                               "keys), or choose a larger endpoint budget");
}

Result<OtgDesiredState> build_otg_desired_state(const config::HidConfig& hid, bool msd_enabled,
                                                const OtgRoots& roots) {
  auto functions = resolve_otg_hid_functions(hid, msd_enabled, roots.udc_class);
  if (!functions) return fail(functions.error());
  OtgDesiredState state;
  state.msd = msd_enabled;
  state.descriptor = hid.otg_descriptor;
  if (!state.descriptor.serial_number) state.descriptor.serial_number = kDefaultSerialNumber;
  // Tests the inner optional, as failure was handled above. If it is empty, the functions, LEDs
  // and endpoint limit keep their defaults.
  if (*functions) {
    state.functions = **functions;
    state.keyboard_leds = effective_keyboard_leds(hid);
    state.endpoint_limit = resolved_otg_endpoint_limit(hid, roots.udc_class);
    state.udc = resolve_otg_udc(hid, roots.udc_class);
  } else if (msd_enabled) {
    // Virtual media alone still needs a controller to bind to.
    config::HidConfig otg = hid;
    // resolve_otg_udc answers nothing for other backends, so a copy is switched to OTG; the
    // caller's configuration stays unchanged, and a configured controller name is still respected.
    otg.backend = HidBackendKind::otg;
    state.udc = resolve_otg_udc(otg, roots.udc_class);
  }
  return state;
}

}  // namespace tessery::otg
