#pragma once

#include <cstdint>
#include <span>

namespace tessery::otg {

/// One HID function of the gadget: its interface protocol, subclass, report length and report
/// descriptor, matching the reports the OTG back-end writes.
struct HidFunctionSpec {
  std::uint8_t protocol;
  std::uint8_t subclass;
  std::uint8_t report_length;
  std::span<const std::uint8_t> report_desc;
  bool out_endpoint;  // the keyboard's LED output report
};

/// Boot keyboard: modifiers, reserved, six keys; with `leds` a 5-bit LED output report.
HidFunctionSpec keyboard_function(bool leds);
/// Five buttons, X, Y, wheel: signed 8-bit each.
HidFunctionSpec mouse_relative_function();
/// A constant byte, X and Y 0..32767 (16-bit), a constant byte.
HidFunctionSpec mouse_absolute_function();
/// One 16-bit consumer-control usage.
HidFunctionSpec consumer_function();

}  // namespace tessery::otg
