#include "atx/config_update.hpp"

#include "config/patch_body.hpp"
#include "utils/log.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <array>

namespace tessery::atx {

using Json = nlohmann::json;
using config::AtxDriver;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::config::apply");
  return *logger;
}

using namespace config::patch;

constexpr std::array<const char*, 4> kDrivers{"gpio", "usbrelay", "serial", "none"};
constexpr std::array<const char*, 2> kLevels{"high", "low"};

AtxKeyConfigUpdate read_key(const Json& j) {
  AtxKeyConfigUpdate k;
  k.driver = enum_member<AtxDriver>(j, "driver", kDrivers, true);
  k.device = string_member(j, "device");
  k.pin = unsigned_member<std::uint32_t>(j, "pin");
  k.active_level = enum_member<config::ActiveLevel>(j, "active_level", kLevels, true);
  k.baud_rate = unsigned_member<std::uint32_t>(j, "baud_rate");
  return k;
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

std::unexpected<AppError> refuse(std::string text) {
  return fail(AppError::bad_request(std::move(text)));
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

DeviceKind kind_of(AtxDriver driver) {
  return driver == AtxDriver::usbrelay ? DeviceKind::hidraw
         : driver == AtxDriver::serial ? DeviceKind::serial
                                       : DeviceKind::gpio_chip;
}

Result<void> check_device_path(std::string_view label, const std::string& device, DeviceKind kind,
                               const DeviceCheck& check) {
  if (trim(device).empty()) return {};
  if (!path_exists(device))
    return refuse(fmt::format("{} device '{}' does not exist", label, device));
  auto usable = check(device, kind);
  if (!usable) return refuse(fmt::format("{} {}", label, usable.error().text()));
  return {};
}

Result<void> check_channel(std::string_view label, AtxDriver driver, std::uint32_t pin) {
  if (driver == AtxDriver::usbrelay) {
    if (pin == 0) return refuse(fmt::format("{} USB relay channel must be 1-based (>= 1)", label));
    if (pin >= 256) return refuse(fmt::format("{} USB relay channel must be <= 255", label));
    if (pin > 8) return refuse(fmt::format("{} USB HID relay channel must be <= 8", label));
  } else if (driver == AtxDriver::serial) {
    if (pin == 0) return refuse(fmt::format("{} serial channel must be 1-based (>= 1)", label));
    if (pin > 255) return refuse(fmt::format("{} serial channel must be <= 255", label));
  }
  return {};
}

// Only the fields the update gives.
Result<void> check_key_update(std::string_view label, const AtxKeyConfigUpdate& u,
                              const config::AtxKeyConfig& current, const DeviceCheck& check) {
  if (u.device) {
    auto driver = u.driver.value_or(current.driver);
    auto ok = check_device_path(label, *u.device, kind_of(driver), check);
    if (!ok) return ok;
  }
  if (u.baud_rate && *u.baud_rate == 0)
    return refuse(fmt::format("{} baud_rate must be greater than 0", label));
  if (u.driver && u.pin) return check_channel(label, *u.driver, *u.pin);
  return {};
}

Result<void> check_merged_key(std::string_view label, const config::AtxKeyConfig& k) {
  if (k.driver == AtxDriver::serial && trim(k.device).empty())
    return refuse(fmt::format("{} serial device cannot be empty", label));
  auto channel = check_channel(label, k.driver, k.pin);
  if (!channel) return channel;
  if (k.driver == AtxDriver::serial && k.baud_rate == 0)
    return refuse(fmt::format("{} baud_rate must be greater than 0", label));
  return {};
}

void merge_key(config::AtxKeyConfig& c, const AtxKeyConfigUpdate& u) {
  if (u.driver) c.driver = *u.driver;
  if (u.device) c.device = *u.device;
  if (u.pin) c.pin = *u.pin;
  if (u.active_level) c.active_level = *u.active_level;
  if (u.baud_rate) c.baud_rate = *u.baud_rate;
}

}  // namespace

Result<AtxConfigUpdate> parse_atx_config_update(std::string_view body) {
  return read_patch_body(body, [](const Json& json) {
    AtxConfigUpdate u;
    u.enabled = bool_member(json, "enabled");
    if (auto* p = object_member(json, "power")) u.power = read_key(*p);
    if (auto* r = object_member(json, "reset")) u.reset = read_key(*r);
    if (auto* l = object_member(json, "led")) {
      AtxLedConfigUpdate led;
      led.enabled = bool_member(*l, "enabled");
      led.gpio_chip = string_member(*l, "gpio_chip");
      led.gpio_pin = unsigned_member<std::uint32_t>(*l, "gpio_pin");
      led.inverted = bool_member(*l, "inverted");
      u.led = std::move(led);
    }
    u.wol_interface = string_member(json, "wol_interface");
    return u;
  });
}

config::AtxConfig merge_atx_update(config::AtxConfig c, const AtxConfigUpdate& u) {
  if (u.enabled) c.enabled = *u.enabled;
  if (u.power) merge_key(c.power, *u.power);
  if (u.reset) merge_key(c.reset, *u.reset);
  if (u.led) {
    const auto& l = *u.led;
    if (l.enabled) c.led.enabled = *l.enabled;
    if (l.gpio_chip) c.led.gpio_chip = *l.gpio_chip;
    if (l.gpio_pin) c.led.gpio_pin = *l.gpio_pin;
    if (l.inverted) c.led.inverted = *l.inverted;
  }
  if (u.wol_interface) c.wol_interface = *u.wol_interface;
  return c;
}

Result<config::AtxConfig> check_atx_update(const config::AtxConfig& current,
                                           const AtxConfigUpdate& update,
                                           const DeviceCheck& check) {
  if (update.power) {
    auto ok = check_key_update("power", *update.power, current.power, check);
    if (!ok) return fail(ok.error());
  }
  if (update.reset) {
    auto ok = check_key_update("reset", *update.reset, current.reset, check);
    if (!ok) return fail(ok.error());
  }
  if (update.led && update.led->gpio_chip) {
    auto ok = check_device_path("led", *update.led->gpio_chip, DeviceKind::gpio_chip, check);
    if (!ok) return fail(ok.error());
  }
  auto merged = merge_atx_update(current, update);
  for (auto [label, key] : {std::pair{"power", &merged.power}, std::pair{"reset", &merged.reset}}) {
    auto ok = check_merged_key(label, *key);
    if (!ok) return fail(ok.error());
  }
  auto power_device = trim(merged.power.device);
  if (merged.power.driver == AtxDriver::serial && merged.reset.driver == AtxDriver::serial &&
      !power_device.empty() && power_device == trim(merged.reset.device) &&
      merged.power.baud_rate != merged.reset.baud_rate)
    return refuse("ATX power/reset sharing the same serial relay device must use one baud_rate");
  // One line can be requested once: the second button would never start.
  if (merged.power.driver == AtxDriver::gpio && merged.reset.driver == AtxDriver::gpio &&
      !power_device.empty() && power_device == trim(merged.reset.device) &&
      merged.power.pin == merged.reset.pin)
    return refuse(fmt::format("ATX power and reset cannot share GPIO line {} of '{}'",
                              merged.power.pin, power_device));
  return merged;
}

Result<void> check_gpio_lines(const config::AtxConfig& merged, const AtxConfigUpdate& update,
                              const DeviceCheck& check, const GpioChipOpener& open_chip) {
  struct Wanted {
    const char* label;
    std::string_view chip;
    std::uint32_t line;
  };
  std::vector<Wanted> wanted;
  if (update.power && merged.power.driver == AtxDriver::gpio)
    wanted.push_back({"power", trim(merged.power.device), merged.power.pin});
  if (update.reset && merged.reset.driver == AtxDriver::gpio)
    wanted.push_back({"reset", trim(merged.reset.device), merged.reset.pin});
  if (update.led && merged.led.enabled)
    wanted.push_back({"led", trim(merged.led.gpio_chip), merged.led.gpio_pin});
  for (const auto& w : wanted) {
    // A chip that does not open is left to the apply step, which says why.
    if (w.chip.empty() || !check(std::string{w.chip}, DeviceKind::gpio_chip)) continue;
    auto chip = open_chip(std::string{w.chip});
    if (!chip) continue;
    auto count = (*chip)->line_count();
    if (w.line >= count)
      return refuse(fmt::format("{} GPIO line {} does not exist: '{}' has lines 0 to {}", w.label,
                                w.line, w.chip, count == 0 ? 0 : count - 1));
  }
  return {};
}

Result<void> check_ch9329_conflict(const config::AtxConfig& merged, const config::HidConfig& hid) {
  if (hid.backend != config::HidBackendKind::ch9329) return {};
  auto port = trim(hid.ch9329_port);
  if (port.empty()) return {};
  for (auto [label, key] : {std::pair{"power", &merged.power}, std::pair{"reset", &merged.reset}})
    if (key->driver == AtxDriver::serial && trim(key->device) == port)
      return refuse(fmt::format("ATX {} serial device '{}' conflicts with HID CH9329 serial device",
                                label, port));
  return {};
}

asio::awaitable<Result<void>> apply_atx_section(std::shared_ptr<AtxSlot> slot,
                                                config::AtxConfig section) {
  log().info("Applying ATX config changes...");
  bool enabled = section.enabled;
  {
    auto held = co_await slot->controller.read();
    if (held && *held) {
      auto reloaded = co_await (*held)->reload(std::move(section));
      if (reloaded) log().info("ATX controller reloaded successfully");
      held.unlock();
      if (slot->changed) slot->changed();
      co_return reloaded;
    }
  }
  if (!enabled) co_return Result<void>{};
  log().info("ATX enabled in config, initializing...");
  auto controller = std::make_shared<AtxController>(std::move(section), slot->env);
  auto started = co_await controller->init();
  {
    auto held = co_await slot->controller.write();
    if (held) *held = std::move(controller);
  }
  if (started) log().info("ATX controller initialized successfully");
  if (slot->changed) slot->changed();
  co_return started;
}

}  // namespace tessery::atx
