#include "hid/config_update.hpp"

#include "config/patch_body.hpp"
#include "otg/gadget.hpp"
#include "otg/service.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <tuple>
#include <vector>

namespace tessery::hid {

using Json = nlohmann::json;
using config::HidBackendKind;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::config::apply");
  return *logger;
}

using namespace config::patch;

constexpr std::array<const char*, 3> kBackends{"otg", "ch9329", "none"};
constexpr std::array<const char*, 5> kProfiles{"full", "full_no_consumer", "legacy_keyboard",
                                               "legacy_mouse_relative", "custom"};
constexpr std::array<const char*, 4> kBudgets{"auto", "five", "six", "unlimited"};

}  // namespace

Result<HidConfigUpdate> parse_hid_config_update(std::string_view body) {
  return read_patch_body(body, [](const Json& json) {
    HidConfigUpdate u;
    u.backend = enum_member<HidBackendKind>(json, "backend", kBackends);
    u.ch9329_port = string_member(json, "ch9329_port");
    u.ch9329_baudrate = unsigned_member<std::uint32_t>(json, "ch9329_baudrate");
    u.otg_udc = string_member(json, "otg_udc");
    if (auto* d = object_member(json, "otg_descriptor")) {
      OtgDescriptorConfigUpdate desc;
      desc.vendor_id = unsigned_member<std::uint16_t>(*d, "vendor_id");
      desc.product_id = unsigned_member<std::uint16_t>(*d, "product_id");
      desc.manufacturer = string_member(*d, "manufacturer");
      desc.product = string_member(*d, "product");
      desc.serial_number = string_member(*d, "serial_number");
      u.otg_descriptor = std::move(desc);
    }
    u.otg_profile = enum_member<config::OtgHidProfile>(json, "otg_profile", kProfiles);
    u.otg_endpoint_budget =
        enum_member<config::OtgEndpointBudget>(json, "otg_endpoint_budget", kBudgets);
    if (auto* f = object_member(json, "otg_functions")) {
      OtgHidFunctionsUpdate functions;
      functions.keyboard = bool_member(*f, "keyboard");
      functions.mouse_relative = bool_member(*f, "mouse_relative");
      functions.mouse_absolute = bool_member(*f, "mouse_absolute");
      functions.consumer = bool_member(*f, "consumer");
      u.otg_functions = functions;
    }
    u.otg_keyboard_leds = bool_member(json, "otg_keyboard_leds");
    u.mouse_absolute = bool_member(json, "mouse_absolute");
    return u;
  });
}

Result<void> validate_hid_update(const HidConfigUpdate& u) {
  if (u.ch9329_baudrate) {
    auto b = *u.ch9329_baudrate;
    if (b != 9600 && b != 19200 && b != 38400 && b != 57600 && b != 115200)
      return fail(
          AppError::bad_request("Invalid baudrate: must be 9600, 19200, 38400, 57600, or 115200"));
  }
  if (u.otg_descriptor) {
    const auto& d = *u.otg_descriptor;
    std::tuple<const std::optional<std::string>&, const char*> strings[] = {
        {d.manufacturer, "Manufacturer string too long (max 126 chars)"},
        {d.product, "Product string too long (max 126 chars)"},
        {d.serial_number, "Serial number string too long (max 126 chars)"},
    };
    for (auto& [value, text] : strings)
      if (value && value->size() > 126) return fail(AppError::bad_request(text));
  }
  return {};
}

config::HidConfig merge_hid_update(config::HidConfig c, const HidConfigUpdate& u) {
  if (u.backend) c.backend = *u.backend;
  if (u.ch9329_port) c.ch9329_port = *u.ch9329_port;
  if (u.ch9329_baudrate) c.ch9329_baudrate = *u.ch9329_baudrate;
  if (u.otg_udc) c.otg_udc = *u.otg_udc;
  if (u.otg_descriptor) {
    const auto& d = *u.otg_descriptor;
    if (d.vendor_id) c.otg_descriptor.vendor_id = *d.vendor_id;
    if (d.product_id) c.otg_descriptor.product_id = *d.product_id;
    if (d.manufacturer) c.otg_descriptor.manufacturer = *d.manufacturer;
    if (d.product) c.otg_descriptor.product = *d.product;
    if (d.serial_number) c.otg_descriptor.serial_number = *d.serial_number;
  }
  if (u.otg_profile) c.otg_profile = *u.otg_profile;
  if (u.otg_endpoint_budget) c.otg_endpoint_budget = *u.otg_endpoint_budget;
  if (u.otg_functions) {
    const auto& f = *u.otg_functions;
    if (f.keyboard) c.otg_functions.keyboard = *f.keyboard;
    if (f.mouse_relative) c.otg_functions.mouse_relative = *f.mouse_relative;
    if (f.mouse_absolute) c.otg_functions.mouse_absolute = *f.mouse_absolute;
    if (f.consumer) c.otg_functions.consumer = *f.consumer;
  }
  if (u.otg_keyboard_leds) c.otg_keyboard_leds = *u.otg_keyboard_leds;
  if (u.mouse_absolute) c.mouse_absolute = *u.mouse_absolute;
  return c;
}

Result<void> validate_hid_section(const config::HidConfig& merged, bool msd_enabled,
                                  const std::filesystem::path& udc_class) {
  auto functions = otg::resolve_otg_hid_functions(merged, msd_enabled, udc_class);
  if (!functions) return fail(functions.error());
  return {};
}

HidApplyPlan plan_hid_apply(const config::HidConfig& o, const config::HidConfig& n,
                            const std::filesystem::path& udc_class) {
  HidApplyPlan plan;
  plan.target = backend_spec_from_config(n);
  plan.leaving_otg = o.backend == HidBackendKind::otg && n.backend != HidBackendKind::otg;
  if (o.backend == HidBackendKind::otg || n.backend == HidBackendKind::otg) {
    plan.rebuild_gadget = true;
  } else {
    auto fo = otg::effective_otg_functions(o), fn = otg::effective_otg_functions(n);
    auto desc = [](const config::OtgDescriptorConfig& d) {
      return std::tie(d.vendor_id, d.product_id, d.manufacturer, d.product, d.serial_number);
    };
    auto funcs = [](const config::OtgHidFunctions& f) {
      return std::tie(f.keyboard, f.consumer, f.mouse_absolute, f.mouse_relative);
    };
    plan.rebuild_gadget = o.otg_udc != n.otg_udc ||
                          desc(o.otg_descriptor) != desc(n.otg_descriptor) ||
                          funcs(fo) != funcs(fn) ||
                          otg::effective_keyboard_leds(o) != otg::effective_keyboard_leds(n) ||
                          otg::resolved_otg_endpoint_limit(o, udc_class) !=
                              otg::resolved_otg_endpoint_limit(n, udc_class);
  }
  return plan;
}

namespace {

asio::awaitable<Result<void>> reload_backend(std::shared_ptr<HidController> controller,
                                             BackendSpec target) {
  auto r = co_await controller->reload(std::move(target));
  if (!r)
    co_return fail(AppError::config(fmt::format("HID reload failed: {}", r.error().message())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> rebuild_gadget(std::shared_ptr<otg::OtgService> otg,
                                             config::HidConfig hid, bool msd_enabled) {
  if (!otg) co_return fail(AppError::internal("OTG service not available"));
  auto r = co_await otg::apply_otg_config(otg, std::move(hid), msd_enabled);
  co_return r;
}

}  // namespace

asio::awaitable<Result<void>> apply_hid_config(config::HidConfig old_section,
                                               config::HidConfig new_section, bool msd_enabled,
                                               std::shared_ptr<HidController> controller,
                                               std::shared_ptr<otg::OtgService> otg) {
  const auto udc_class = otg ? otg->roots().udc_class : std::filesystem::path{"/sys/class/udc"};
  if (auto ok = validate_hid_section(new_section, msd_enabled, udc_class); !ok) co_return ok;
  log().info("Applying HID config changes...");
  auto plan = plan_hid_apply(old_section, new_section, udc_class);
  if (plan.leaving_otg) {
    auto r = co_await reload_backend(controller, plan.target);
    if (!r) co_return r;
    auto g = co_await rebuild_gadget(otg, new_section, msd_enabled);
    if (!g) co_return g;
  } else {
    if (plan.rebuild_gadget) {
      auto g = co_await rebuild_gadget(otg, new_section, msd_enabled);
      if (!g) co_return g;
    }
    auto r = co_await reload_backend(controller, plan.target);
    if (!r) co_return r;
  }
  log().info("HID backend reloaded successfully: {}",
             new_section.backend == HidBackendKind::otg      ? "Otg"
             : new_section.backend == HidBackendKind::ch9329 ? "Ch9329"
                                                             : "None");
  co_return Result<void>{};
}

}  // namespace tessery::hid
