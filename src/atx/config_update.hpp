#pragma once

#include "atx/controller.hpp"
#include "atx/device_check.hpp"
#include "config/sections.hpp"
#include "error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessery::atx {

struct AtxKeyConfigUpdate {
  std::optional<config::AtxDriver> driver;
  std::optional<std::string> device;
  std::optional<std::uint32_t> pin;
  std::optional<config::ActiveLevel> active_level;
  std::optional<std::uint32_t> baud_rate;
};
struct AtxLedConfigUpdate {
  std::optional<bool> enabled;
  std::optional<std::string> gpio_chip;
  std::optional<std::uint32_t> gpio_pin;
  std::optional<bool> inverted;
};
/// The body of PATCH /api/config/atx: every member optional, null equal to absent.
struct AtxConfigUpdate {
  std::optional<bool> enabled;
  std::optional<AtxKeyConfigUpdate> power;
  std::optional<AtxKeyConfigUpdate> reset;
  std::optional<AtxLedConfigUpdate> led;
  std::optional<std::string> wol_interface;
};

/// Strict reading: a member given twice, a wrong JSON type, a number out of range or an unknown
/// variant is refused (BadRequest "Failed to deserialize ..." or "Failed to parse ..."); unknown
/// members are ignored.
Result<AtxConfigUpdate> parse_atx_config_update(std::string_view body);

config::AtxConfig merge_atx_update(config::AtxConfig current, const AtxConfigUpdate& update);

/// The checks before anything is stored: the given fields of each button, then the merged
/// buttons and the shared serial device. Device paths must exist and pass `check` (a character
/// device). The merged section on success.
Result<config::AtxConfig> check_atx_update(const config::AtxConfig& current,
                                           const AtxConfigUpdate& update, const DeviceCheck& check);

/// The GPIO lines of the buttons and the LED the update touches exist on their chips (a chip that
/// passes `check` is opened to read its line count; one that does not open is left to the apply
/// step). Blocks briefly.
Result<void> check_gpio_lines(const config::AtxConfig& merged, const AtxConfigUpdate& update,
                              const DeviceCheck& check, const GpioChipOpener& open_chip);

/// A serial button on the port the CH9329 HID back-end uses.
Result<void> check_ch9329_conflict(const config::AtxConfig& merged, const config::HidConfig& hid);

/// After the section was stored: the running controller reloads, or one is created when none
/// exists and ATX is enabled. The parts that start run either way; the error names those that
/// did not (the section stays stored: saved, but not applied).
asio::awaitable<Result<void>> apply_atx_section(std::shared_ptr<AtxSlot> slot,
                                                config::AtxConfig section);

}  // namespace tessery::atx
