#include "atx/controller.hpp"
#include "redfish/error.hpp"
#include "redfish/routes/route_table.hpp"
#include "utils/log.hpp"
#include "web/handlers/json_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>

namespace tessery::redfish::routes {
namespace {

using web::handlers::Json;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::redfish::routes::systems");
  return *logger;
}

struct Boot {
  std::string enabled = "Disabled";
  std::optional<std::string> mode;
  std::optional<std::string> target;
  std::optional<std::string> uefi_target;
};

// The boot override a client set: the appliance cannot hand it to the target's firmware, so it
// is kept for reading back until the next start. A "Once" override is spent when a reset this
// service performs starts or restarts the target.
class BootOverride {
 public:
  Boot get() const {
    std::lock_guard lock{mutex_};
    return boot_;
  }
  /// Runs `change` on the override under the lock: a check of the etag and the change it
  /// allows are one step, so two PATCHes cannot both pass the same etag.
  template <class F>
  auto update(F&& change) {
    std::lock_guard lock{mutex_};
    return change(boot_);
  }

 private:
  mutable std::mutex mutex_;
  Boot boot_;
};
using BootPtr = std::shared_ptr<BootOverride>;

constexpr std::string_view kEnabledValues[] = {"Disabled", "Once", "Continuous"};
constexpr std::string_view kModeValues[] = {"Legacy", "UEFI"};
constexpr std::string_view kTargetValues[] = {"None",     "Pxe",         "Floppy",     "Cd",
                                              "Usb",      "Hdd",         "BiosSetup",  "Utilities",
                                              "Diags",    "UefiShell",   "UefiTarget", "SDCard",
                                              "UefiHttp", "RemoteDrive", "Recovery"};
// The reset types the service performs, and so offers.
constexpr std::string_view kResetTypes[] = {
    "On",           "ForceOff", "GracefulShutdown", "GracefulRestart",
    "ForceRestart", "ForceOn",  "PushPowerButton",  "PowerCycle"};

std::vector<std::string> texts(std::span<const std::string_view> values) {
  return {values.begin(), values.end()};
}

std::string system_body(std::string_view id, std::string_view power, const Boot& boot) {
  std::string self = fmt::format("/redfish/v1/Systems/{}", id);
  std::string out;
  out.reserve(1536);
  utils::JsonWriter w{out};
  begin_resource(w, "#ComputerSystem.v1_20_0.ComputerSystem", self,
                 "/redfish/v1/$metadata#ComputerSystem.ComputerSystem");
  w.key("@odata.etag").value(kEtagPlaceholder);
  w.key("Id").value(id);
  w.key("Name").value("Managed System");
  w.key("Description").value("The managed computer system connected via Tessery");
  w.key("SystemType").value("Physical");
  w.key("AssetTag").value("");
  w.key("Manufacturer").value("Unknown");
  w.key("Model").value("Unknown");
  w.key("SerialNumber").value("");
  w.key("PartNumber").value("");
  w.key("PowerState").value(power);
  w.key("BiosVersion").value("Unknown");
  write_status(w);
  w.key("Boot").begin_object();
  w.key("BootSourceOverrideEnabled").value(boot.enabled);
  w.key("BootSourceOverrideMode").value(boot.mode);
  w.key("BootSourceOverrideTarget").value(boot.target);
  w.key("UefiTargetBootSourceOverride").value(boot.uefi_target);
  w.key("BootSourceOverrideEnabled@Redfish.AllowableValues").value(texts(kEnabledValues));
  w.key("BootSourceOverrideTarget@Redfish.AllowableValues").value(texts(kTargetValues));
  w.key("BootSourceOverrideMode@Redfish.AllowableValues").value(texts(kModeValues));
  w.end_object();
  w.key("ProcessorSummary").begin_object();
  w.key("Count").null();
  w.key("LogicalProcessorCount").null();
  w.key("Model").value("Unknown");
  write_status(w);
  w.end_object();
  w.key("MemorySummary").begin_object().key("TotalSystemMemoryGiB").null();
  write_status(w);
  w.end_object();
  w.key("TrustedModules").raw("[]");
  w.key("Actions").begin_object();
  w.key("#ComputerSystem.Reset").begin_object();
  w.key("target").value(self + "/Actions/ComputerSystem.Reset");
  w.key("ResetType@Redfish.AllowableValues").value(texts(kResetTypes));
  w.end_object();
  write_action(w, "#ComputerSystem.SetDefaultBootOrder",
               self + "/Actions/ComputerSystem.SetDefaultBootOrder");
  w.end_object();
  w.key("Links").begin_object();
  write_link_array(w, "Chassis", "/redfish/v1/Chassis/1");
  write_link_array(w, "ManagedBy", "/redfish/v1/Managers/1");
  w.end_object().end_object();
  return out;
}

asio::awaitable<web::Response> redfish_list_systems() {
  co_return write_redfish_collection(
      {"#ComputerSystemCollection.ComputerSystemCollection",
       "/redfish/v1/Systems",
       "/redfish/v1/$metadata#ComputerSystemCollection.ComputerSystemCollection",
       "Computer System Collection",
       "Collection of Computer Systems",
       {"/redfish/v1/Systems/1"}});
}

asio::awaitable<web::Response> redfish_get_system(StatePtr state, BootPtr boot,
                                                  web::Request request) {
  auto id = param(request, "system_id");
  if (id != "1") co_return resource_not_found();
  auto power = co_await redfish_power_state(state);
  co_return etag_answer(system_body(id, power, boot->get()));
}

web::Response bad_request(std::string code, std::string message) {
  return simple_error(400, std::move(code), std::move(message));
}

web::Response type_error(const Json& value, std::string_view name) {
  return simple_error(
      422, "Base.1.18.PropertyValueTypeError",
      fmt::format("The value '{}' for the property {} is not a type that the property can accept",
                  value.dump(-1, ' ', false, Json::error_handler_t::replace), name));
}

constexpr std::string_view kBootMembers[] = {"BootSourceOverrideEnabled",
                                             "BootSourceOverrideTarget", "BootSourceOverrideMode",
                                             "UefiTargetBootSourceOverride"};

// The members of the resource, and of its "Boot": a PATCH naming one of them that it may not
// write is told it is read-only, one naming anything else that no such property exists.
const Json& resource_shape() {
  static const Json shape = Json::parse(system_body("1", "Unknown", Boot{}));
  return shape;
}

std::optional<web::Response> refuse_member(const Json& resource, std::string_view name) {
  if (resource.contains(name))
    return bad_request(
        "Base.1.18.PropertyNotWritable",
        fmt::format("The property {} is a read-only property and cannot be assigned a value",
                    name));
  return bad_request(
      "Base.1.18.PropertyUnknown",
      fmt::format("The property {} is not in the list of valid properties for the resource", name));
}

// "@odata.id", "@odata.etag", "Boot@Redfish.AllowableValues" …: what describes the resource,
// which a client may send back with its change and which writes nothing.
bool is_annotation(std::string_view key) {
  return key.starts_with('@') || key.contains("@odata.") || key.contains("@Redfish.");
}

// Every member the body names, at both levels, is one the PATCH writes, of its type; the
// resource's own annotations are passed over.
std::optional<web::Response> check_patch_members(const Json& body) {
  for (const auto& member : body.items())
    if (member.key() != "Boot" && !is_annotation(member.key()))
      return refuse_member(resource_shape(), member.key());
  auto boot = body.find("Boot");
  if (boot == body.end() || boot->is_null()) return std::nullopt;
  if (!boot->is_object()) return type_error(*boot, "Boot");
  for (const auto& [name, value] : boot->items()) {
    // The GET's "Boot" sent back as it is carries its allowable values: they write nothing.
    if (is_annotation(name)) continue;
    if (std::ranges::find(kBootMembers, name) == std::end(kBootMembers))
      return refuse_member(resource_shape()["Boot"], name);
    if (!value.is_string() && !value.is_null()) return type_error(value, name);
  }
  return std::nullopt;
}

// A member that is absent or null leaves the current value; a value outside `allowed` (when
// given) is refused. The members' types were checked already.
std::optional<web::Response> patch_member(const Json& boot, const char* name,
                                          std::span<const std::string_view> allowed,
                                          std::optional<std::string>& into) {
  auto given = boot.find(name);
  if (given == boot.end() || given->is_null()) return std::nullopt;
  const auto& text = given->get_ref<const std::string&>();
  if (!allowed.empty() && std::ranges::find(allowed, text) == allowed.end())
    return bad_request(
        "Base.1.18.PropertyValueNotInList",
        fmt::format("The value '{}' for the property {} is not in the list of acceptable values",
                    text, name));
  into = text;
  return std::nullopt;
}

// The standard's answer to a body with nothing to write: the message is also in the extended
// information, where clients look for its id.
web::Response no_operation() {
  return redfish_error_response(
      {"Base.1.18.NoOperation",
       "The request body contains no data to act upon",
       {{"#Message.v1_2_1.Message", "Base.1.18.NoOperation",
         "The request body submitted contain no data to act upon and no changes to the resource "
         "took place.",
         "Warning", "Add properties in the JSON object and resubmit the request."}}},
      400);
}

// Only "Boot" can be written; a body without it (annotations at most) changes nothing and is
// refused.
asio::awaitable<web::Response> redfish_patch_system(StatePtr state, BootPtr stored,
                                                    web::Request request) {
  auto body = web::handlers::json_object_body(request);
  if (!body) co_return body.error().response();
  auto id = param(request, "system_id");
  if (id != "1") co_return resource_not_found();
  if (auto refused = check_patch_members(*body)) co_return std::move(*refused);
  auto boot_member = body->find("Boot");
  if (boot_member == body->end() || boot_member->is_null()) co_return no_operation();

  auto power = co_await redfish_power_state(state);
  auto if_match = request.header("if-match");
  Boot next;
  auto refused = stored->update([&](Boot& boot) -> std::optional<web::Response> {
    if (if_match) {
      auto before = system_body(id, power, boot);
      if (!if_match_accepts(*if_match, seal_etag(before)))
        return simple_error(412, "Base.1.18.PreconditionFailed",
                            "The ETag supplied did not match the current ETag of the resource");
    }
    Boot changed = boot;
    std::optional<std::string> enabled = changed.enabled;
    if (auto r = patch_member(*boot_member, "BootSourceOverrideEnabled", kEnabledValues, enabled))
      return r;
    if (auto r =
            patch_member(*boot_member, "BootSourceOverrideTarget", kTargetValues, changed.target))
      return r;
    if (auto r = patch_member(*boot_member, "BootSourceOverrideMode", kModeValues, changed.mode))
      return r;
    if (auto r =
            patch_member(*boot_member, "UefiTargetBootSourceOverride", {}, changed.uefi_target))
      return r;
    changed.enabled = std::move(*enabled);
    boot = changed;
    next = std::move(changed);
    return std::nullopt;
  });
  if (refused) co_return std::move(*refused);
  if (next.target)
    log().info("Redfish: PATCH Systems/{} BootSourceOverrideTarget='{}' (recorded, not applied)",
               id, *next.target);
  co_return etag_answer(system_body(id, power, next));
}

// A press toggles the target's power: "On" on a running target, or a force-off on a stopped
// one, would do the opposite of what was asked, so it presses nothing when the LED tells.
// A restart of a target that is off starts it: the reset line does nothing on a stopped machine.
struct ResetPlan {
  atx::AtxAction action;
  std::optional<atx::PowerStatus> done_when;
  std::optional<atx::AtxAction> when_off;
};

std::optional<ResetPlan> reset_plan(std::string_view type) {
  using atx::AtxAction;
  using atx::PowerStatus;
  if (type == "On" || type == "ForceOn") return ResetPlan{AtxAction::short_press, PowerStatus::on};
  if (type == "PushPowerButton") return ResetPlan{AtxAction::short_press, std::nullopt};
  if (type == "ForceOff" || type == "GracefulShutdown")
    return ResetPlan{AtxAction::long_press, PowerStatus::off};
  if (type == "ForceRestart" || type == "PowerCycle")
    return ResetPlan{AtxAction::reset, std::nullopt, AtxAction::short_press};
  if (type == "GracefulRestart") return ResetPlan{AtxAction::reset, std::nullopt};
  return std::nullopt;
}

// Whether the press starts or restarts the target: what spends a "Once" boot override. `power`
// is the LED read before the press. Without a reading the reset type's intent decides: "On" and
// the restarts spend it, a bare press of the power button (which may as well stop it) does not.
bool starts_target(const ResetPlan& plan, atx::AtxAction action, atx::PowerStatus power) {
  using atx::AtxAction;
  using atx::PowerStatus;
  switch (action) {
    case AtxAction::reset:
      // The reset line restarts a running target and does nothing to a stopped one.
      return power != PowerStatus::off;
    case AtxAction::short_press:
      if (power == PowerStatus::unknown) return plan.done_when == PowerStatus::on;
      return power == PowerStatus::off;
    case AtxAction::long_press:
      return false;
  }
  return false;
}

// The standard's answer to an action the resource cannot perform, with its id in the extended
// information, where clients look for it.
web::Response not_supported_here(std::string reason) {
  constexpr std::string_view kText =
      "The action ComputerSystem.Reset is not supported by the resource.";
  return redfish_error_response(
      {"Base.1.18.ActionNotSupported",
       fmt::format("{} {}", kText, reason),
       {{"#Message.v1_2_1.Message", "Base.1.18.ActionNotSupported", std::string{kText}, "Critical",
         "Set up ATX power control (its power and reset buttons) in the settings, then resubmit "
         "the request."}}},
      400);
}

asio::awaitable<web::Response> redfish_reset_system(StatePtr state, BootPtr boot,
                                                    web::Request request) {
  auto body = web::handlers::json_object_body(request);
  if (!body) co_return body.error().response();
  std::string type = "ForceRestart";
  if (body->contains("ResetType")) {
    auto given = web::handlers::required_string(*body, "ResetType");
    if (!given) co_return given.error().response();
    type = std::move(*given);
  }
  auto id = param(request, "system_id");
  if (id != "1") co_return resource_not_found();

  // Held for the whole press, so that a reload waits until the button is released.
  utils::AsyncRwLock<std::shared_ptr<atx::AtxController>>::ReadGuard slot;
  if (state->atx) slot = co_await state->atx->controller.read();
  if (!slot || !*slot)
    co_return simple_error(503, "Base.1.18.ServiceUnavailable", "ATX power control not available");
  auto plan = reset_plan(type);
  if (!plan)
    co_return simple_error(406, "Base.1.18.ActionNotSupported",
                           fmt::format("Action '{}' is not supported", type));
  const auto& controller = *slot;
  auto action = plan->action;
  // Read for every type: besides choosing the press, it tells whether the press starts the
  // target, which is what spends a "Once" override.
  auto power = co_await controller->read_power_led();
  if (power == plan->done_when) {
    log().info("Redfish: System reset '{}' needs no press: the target is already {}", type,
               atx::power_status_text(power));
    co_return no_content();
  }
  if (power == atx::PowerStatus::off && plan->when_off) action = *plan->when_off;
  auto pressed = co_await controller->execute_action(action);
  if (!pressed && pressed.error().kind() == AppError::Kind::config) {
    // The button this reset needs is not set up: a fault of the request here, not of the
    // service, and resending it changes nothing.
    auto text = pressed.error().message();
    log().info("Redfish: System reset '{}' refused: {}", type, text);
    co_return not_supported_here(std::move(text));
  }
  if (!pressed) {
    auto text = pressed.error().message();
    log().warn("Redfish: System reset failed: {}", text);
    co_return simple_error(500, "Base.1.18.GeneralError", std::move(text));
  }
  if (starts_target(*plan, action, power))
    boot->update([](Boot& b) {
      if (b.enabled == "Once") b.enabled = "Disabled";
    });
  log().info("Redfish: System reset '{}' executed", type);
  co_return no_content();
}

asio::awaitable<web::Response> redfish_set_default_boot_order(web::Request request) {
  auto id = param(request, "system_id");
  if (id != "1") co_return resource_not_found();
  log().info("Redfish: SetDefaultBootOrder for system {} (accepted, no-op)", id);
  co_return no_content();
}

}  // namespace

void add_system_routes(RouteTable& table, StatePtr state) {
  auto boot = std::make_shared<BootOverride>();
  table.get("/v1/Systems", [](web::Request) { return redfish_list_systems(); });
  table.get("/v1/Systems/{system_id}", [state, boot](web::Request r) {
    return redfish_get_system(state, boot, std::move(r));
  });
  table.patch("/v1/Systems/{system_id}", [state, boot](web::Request r) {
    return redfish_patch_system(state, boot, std::move(r));
  });
  table.post("/v1/Systems/{system_id}/Actions/ComputerSystem.Reset", [state, boot](web::Request r) {
    return redfish_reset_system(state, boot, std::move(r));
  });
  table.post("/v1/Systems/{system_id}/Actions/ComputerSystem.SetDefaultBootOrder",
             [](web::Request r) { return redfish_set_default_boot_order(std::move(r)); });
}

}  // namespace tessery::redfish::routes
