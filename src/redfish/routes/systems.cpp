#include "atx/controller.hpp"
#include "redfish/error.hpp"
#include "redfish/routes/route_table.hpp"
#include "utils/log.hpp"
#include "web/handlers/json_body.hpp"

#include <fmt/format.h>

#include <optional>

namespace tessery::redfish::routes {
namespace {

using web::handlers::BodyRejected;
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

web::Response system_resource(std::string_view id, std::string_view power, const Boot& boot) {
  std::string self = fmt::format("/redfish/v1/Systems/{}", id);
  std::string out;
  out.reserve(1536);
  utils::JsonWriter w{out};
  begin_resource(w, "#ComputerSystem.v1_20_0.ComputerSystem", self,
                 "/redfish/v1/$metadata#ComputerSystem.ComputerSystem");
  w.key("@odata.etag").value("W/\"168\"");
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
  write_action(w, "#ComputerSystem.Reset", self + "/Actions/ComputerSystem.Reset");
  write_action(w, "#ComputerSystem.SetDefaultBootOrder",
               self + "/Actions/ComputerSystem.SetDefaultBootOrder");
  w.end_object();
  w.key("Links").begin_object();
  write_link_array(w, "Chassis", "/redfish/v1/Chassis/1");
  write_link_array(w, "ManagedBy", "/redfish/v1/Managers/1");
  w.end_object().end_object();
  return json_answer(std::move(out));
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

asio::awaitable<web::Response> redfish_get_system(StatePtr state, web::Request request) {
  auto id = param(request, "system_id");
  if (id != "1") co_return resource_not_found();
  auto power = co_await redfish_power_state(state);
  co_return system_resource(id, power, {});
}

// A member that is absent or null reads as nothing; any other type refuses the body.
std::expected<std::optional<std::string>, BodyRejected> string_or_null(const Json& o,
                                                                       const char* name) {
  return web::handlers::optional_string(o, name);
}

asio::awaitable<web::Response> redfish_patch_system(StatePtr state, web::Request request) {
  auto body = web::handlers::json_object_body(request);
  if (!body) co_return body.error().response();
  std::optional<Boot> boot;
  if (auto it = body->find("Boot"); it != body->end() && !it->is_null()) {
    if (!it->is_object())
      co_return BodyRejected{422,
                             "Failed to deserialize the JSON body into the target type: Boot: "
                             "expected an object"}
          .response();
    Boot b;
    auto enabled = string_or_null(*it, "BootSourceOverrideEnabled");
    auto target = string_or_null(*it, "BootSourceOverrideTarget");
    auto mode = string_or_null(*it, "BootSourceOverrideMode");
    auto uefi = string_or_null(*it, "UefiTargetBootSourceOverride");
    for (const auto* got : {&enabled, &target, &mode, &uefi})
      if (!*got) co_return got->error().response();
    if (*enabled) b.enabled = **enabled;
    b.target = *target;
    b.mode = *mode;
    b.uefi_target = *uefi;
    boot = std::move(b);
  }
  auto id = param(request, "system_id");
  if (id != "1") co_return resource_not_found();
  if (boot && boot->target)
    log().info("Redfish: PATCH Systems/{} BootSourceOverrideTarget='{}' (accepted, no-op)", id,
               *boot->target);
  auto power = co_await redfish_power_state(state);
  co_return system_resource(id, power, boot.value_or(Boot{}));
}

// A press toggles the target's power: "On" on a running target, or a force-off on a stopped
// one, would do the opposite of what was asked, so it presses nothing when the LED tells.
struct ResetPlan {
  atx::AtxAction action;
  std::optional<atx::PowerStatus> done_when;
};

std::optional<ResetPlan> reset_plan(std::string_view type) {
  using atx::AtxAction;
  using atx::PowerStatus;
  if (type == "On" || type == "ForceOn") return ResetPlan{AtxAction::short_press, PowerStatus::on};
  if (type == "PushPowerButton") return ResetPlan{AtxAction::short_press, std::nullopt};
  if (type == "ForceOff" || type == "GracefulShutdown")
    return ResetPlan{AtxAction::long_press, PowerStatus::off};
  if (type == "ForceRestart" || type == "GracefulRestart" || type == "PowerCycle")
    return ResetPlan{AtxAction::reset, std::nullopt};
  return std::nullopt;
}

asio::awaitable<web::Response> redfish_reset_system(StatePtr state, web::Request request) {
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
  if (plan->done_when) {
    auto power = co_await controller->read_power_led();
    if (power == *plan->done_when) {
      log().info("Redfish: System reset '{}' needs no press: the target is already {}", type,
                 atx::power_status_text(power));
      co_return no_content();
    }
  }
  auto pressed = co_await controller->execute_action(plan->action);
  if (!pressed) {
    auto text = pressed.error().message();
    log().warn("Redfish: System reset failed: {}", text);
    co_return simple_error(500, "Base.1.18.GeneralError", std::move(text));
  }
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
  table.get("/v1/Systems", [](web::Request) { return redfish_list_systems(); });
  table.get("/v1/Systems/{system_id}",
            [state](web::Request r) { return redfish_get_system(state, std::move(r)); });
  table.patch("/v1/Systems/{system_id}",
              [state](web::Request r) { return redfish_patch_system(state, std::move(r)); });
  table.post("/v1/Systems/{system_id}/Actions/ComputerSystem.Reset",
             [state](web::Request r) { return redfish_reset_system(state, std::move(r)); });
  table.post("/v1/Systems/{system_id}/Actions/ComputerSystem.SetDefaultBootOrder",
             [](web::Request r) { return redfish_set_default_boot_order(std::move(r)); });
}

}  // namespace tessery::redfish::routes
