#include "web/handlers/config/msd_config.hpp"

#include "hid/controller.hpp"
#include "msd/controller.hpp"
#include "otg/gadget.hpp"
#include "otg/service.hpp"
#include "utils/log.hpp"
#include "web/handlers/json_body.hpp"

#include <fmt/format.h>

namespace tessery::web::handlers {
namespace fs = std::filesystem;
namespace {

using StatePtr = std::shared_ptr<AppState>;
using GuardsPtr = std::shared_ptr<config::ApplyGuards>;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::config::msd");
  return *logger;
}

std::string msd_json(const tessery::config::MsdConfig& c) {
  return nlohmann::ordered_json{{"enabled", c.enabled}, {"msd_dir", c.msd_dir}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string trim(std::string s) {
  auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

asio::awaitable<Result<Response>> get_msd_config(StatePtr state) {
  co_return Response::json(msd_json(state->config->get_app_config()->msd));
}

// A folder that cannot hold the images is refused before it is stored: the media panel would
// only fail on it later.
Result<void> make_msd_folders(const std::string& dir) {
  for (const char* sub : {"images", "ventoy"}) {
    std::error_code ec;
    fs::create_directories(fs::path{dir} / sub, ec);
    if (ec)
      return fail(AppError::bad_request(
          fmt::format("MSD directory '{}' cannot be used: {}", dir, ec.message())));
  }
  return {};
}

std::function<void(tessery::config::AppConfig&)> merge(std::optional<bool> enabled,
                                                       std::optional<std::string> dir) {
  return [enabled, dir](tessery::config::AppConfig& c) {
    if (enabled) c.msd.enabled = *enabled;
    if (dir) c.msd.msd_dir = *dir;
  };
}

// Replaces the controller in the slot by one for `section` (none when it is disabled).
asio::awaitable<Result<void>> restart_controller(StatePtr state, utils::BlockingPool* blocking,
                                                 tessery::config::MsdConfig section) {
  if (!state->msd) co_return fail(AppError::internal("MSD slot not available"));
  auto slot = co_await state->msd->lock.write();
  if (!slot) co_return fail(AppError::internal("MSD reload cancelled"));
  if (*slot) {
    auto old = *slot;
    co_await old->shutdown();
    slot->reset();
  }
  if (!section.enabled) {
    log().info("MSD shutdown complete");
    co_return Result<void>{};
  }
  auto controller = std::make_shared<msd::MsdController>(state->otg, section.msd_dir, *blocking);
  auto started = co_await controller->init();
  if (!started)
    co_return fail(AppError::config("MSD initialization failed: " + started.error().message()));
  controller->set_event_bus(state->events);
  *slot = std::move(controller);
  log().info("MSD initialized successfully");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> apply_msd_config(StatePtr state, utils::BlockingPool* blocking,
                                               tessery::config::MsdConfig old,
                                               tessery::config::MsdConfig now) {
  auto current = state->config->get_app_config();
  fs::path udc_class = state->otg ? state->otg->roots().udc_class : "/sys/class/udc";
  auto functions = otg::resolve_otg_hid_functions(current->hid, now.enabled, udc_class);
  if (!functions) co_return fail(otg::with_endpoint_advice(functions.error()));
  log().info("MSD config sent, checking if reload needed...");
  log().debug("Old MSD config: {}", msd_json(old));
  log().debug("New MSD config: {}", msd_json(now));
  log().info("MSD enabled: old={}, new={}", old.enabled, now.enabled);
  bool dir_changed = old.msd_dir != now.msd_dir;
  if (dir_changed) {
    log().info("MSD directory changed: {}", now.msd_dir);
    for (const char* sub : {"images", "ventoy"}) {
      std::error_code ec;
      fs::create_directories(fs::path{now.msd_dir} / sub, ec);
      if (ec) log().warn("Failed to create MSD {} directory: {}", sub, ec.message());
    }
  }
  if (old.enabled == now.enabled && !dir_changed) {
    log().info("MSD enabled state unchanged ({}) and directory unchanged, no reload needed",
               now.enabled);
    co_return Result<void>{};
  }
  if (!state->otg) co_return fail(AppError::internal("OTG service not available"));
  if (now.enabled) {
    log().info("(Re)initializing MSD...");
    auto gadget = co_await otg::apply_otg_config(state->otg, current->hid, true);
    if (!gadget) co_return gadget;
    auto started = co_await restart_controller(state, blocking, now);
    if (!started) co_return started;
  } else {
    log().info("MSD disabled in config, shutting down...");
    auto stopped = co_await restart_controller(state, blocking, now);
    if (!stopped) log().warn("MSD shutdown failed: {}", stopped.error().message());
    auto gadget = co_await otg::apply_otg_config(state->otg, current->hid, false);
    if (!gadget) co_return gadget;
  }
  if (current->hid.backend == tessery::config::HidBackendKind::otg && old.enabled != now.enabled &&
      state->hid) {
    auto spec = hid::backend_spec_from_config(current->hid);
    auto reloaded = co_await state->hid->reload(std::move(spec));
    if (!reloaded)
      co_return fail(AppError::config("OTG HID reload failed: " + reloaded.error().message()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<Response>> update_msd_config(StatePtr state, GuardsPtr guards,
                                                    utils::BlockingPool* blocking,
                                                    Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto enabled = optional_bool(*body, "enabled");
  if (!enabled) co_return enabled.error().response();
  auto dir = optional_string(*body, "msd_dir");
  if (!dir) co_return dir.error().response();
  std::optional<std::string> trimmed;
  if (*dir) {
    trimmed = trim(**dir);
    if (trimmed->empty()) co_return fail(AppError::bad_request("MSD directory cannot be empty"));
    if (trimmed->front() != '/')
      co_return fail(AppError::bad_request("MSD directory must be an absolute path"));
  }
  auto guard = config::take_apply_guard(guards->otg, "otg");
  if (!guard) co_return fail(guard.error());
  auto old = state->config->get_app_config()->msd;
  if (trimmed && *trimmed != old.msd_dir) {
    auto usable = make_msd_folders(*trimmed);
    if (!usable) co_return fail(usable.error());
  }
  auto change = merge(*enabled, trimmed);
  auto saved = co_await state->config->update_app_config(std::move(change));
  if (!saved) co_return fail(saved.error());
  auto now = state->config->get_app_config()->msd;
  auto applied = co_await apply_msd_config(state, blocking, old, now);
  if (!applied) co_return fail(applied.error());
  co_return Response::json(msd_json(now));
}

}  // namespace

void register_msd_config_routes(Routes& routes, std::shared_ptr<AppState> state, GuardsPtr guards,
                                utils::BlockingPool* blocking) {
  routes.get("/api/config/msd", [state](Request) { return get_msd_config(state); });
  routes.patch("/api/config/msd", [state, guards, blocking](Request r) {
    return update_msd_config(state, guards, blocking, std::move(r));
  });
}

}  // namespace tessery::web::handlers
