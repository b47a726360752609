#include "web/handlers/setup.hpp"

#include "audio/controller.hpp"
#include "audio/device.hpp"
#include "auth/user_store.hpp"
#include "extensions/manager.hpp"
#include "hid/controller.hpp"
#include "otg/gadget.hpp"
#include "otg/service.hpp"
#include "utils/json_writer.hpp"
#include "utils/log.hpp"
#include "utils/semaphore.hpp"
#include "video/pixel_format.hpp"
#include "video/streamer/video_streamer.hpp"
#include "web/handlers/config/av_config.hpp"
#include "web/handlers/config/rtsp_config.hpp"
#include "web/handlers/config/rustdesk_config.hpp"
#include "web/handlers/json_body.hpp"
#include "webrtc/webrtc_streamer.hpp"

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using tessery::config::HidBackendKind;
using tessery::config::OtgHidProfile;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::setup");
  return *logger;
}

const char* backend_display(HidBackendKind kind) {
  switch (kind) {
    case HidBackendKind::otg: return "Otg";
    case HidBackendKind::ch9329: return "Ch9329";
    case HidBackendKind::none: break;
  }
  return "None";
}

std::optional<OtgHidProfile> setup_profile(std::string_view text) {
  if (text == "full" || text == "full_no_msd") return OtgHidProfile::full;
  if (text == "full_no_consumer" || text == "full_no_consumer_no_msd")
    return OtgHidProfile::full_no_consumer;
  if (text == "legacy_keyboard") return OtgHidProfile::legacy_keyboard;
  if (text == "legacy_mouse_relative") return OtgHidProfile::legacy_mouse_relative;
  if (text == "custom") return OtgHidProfile::custom;
  return std::nullopt;
}

// Reads every member; the first refusal wins.
std::expected<SetupRequest, BodyRejected> parse_setup_request(const Request& request) {
  auto body = json_object_body(request);
  if (!body) return std::unexpected(body.error());
  SetupRequest r;
  std::optional<BodyRejected> refused;
  auto take = [&](auto got, auto& into) {
    if (refused) return;
    if (!got) refused = got.error();
    else into = std::move(*got);
  };
  take(required_string(*body, "username"), r.username);
  take(required_string(*body, "password"), r.password);
  take(optional_string(*body, "video_device"), r.video_device);
  take(optional_string(*body, "video_format"), r.video_format);
  take(optional_u32(*body, "video_width"), r.video_width);
  take(optional_u32(*body, "video_height"), r.video_height);
  take(optional_u32(*body, "video_fps"), r.video_fps);
  take(optional_string(*body, "audio_device"), r.audio_device);
  take(optional_string(*body, "hid_backend"), r.hid_backend);
  take(optional_string(*body, "hid_ch9329_port"), r.hid_ch9329_port);
  take(optional_u32(*body, "hid_ch9329_baudrate"), r.hid_ch9329_baudrate);
  take(optional_string(*body, "hid_otg_udc"), r.hid_otg_udc);
  take(optional_string(*body, "hid_otg_profile"), r.hid_otg_profile);
  std::optional<std::string> budget;
  take(optional_string(*body, "hid_otg_endpoint_budget"), budget);
  take(optional_bool(*body, "hid_otg_keyboard_leds"), r.hid_otg_keyboard_leds);
  take(optional_bool(*body, "msd_enabled"), r.msd_enabled);
  take(optional_bool(*body, "ttyd_enabled"), r.ttyd_enabled);
  take(optional_bool(*body, "rustdesk_enabled"), r.rustdesk_enabled);
  if (refused) return std::unexpected(*refused);
  if (budget) {
    r.hid_otg_endpoint_budget = tessery::config::parse_otg_endpoint_budget(*budget);
    if (!r.hid_otg_endpoint_budget)
      return std::unexpected(BodyRejected{
          422, "Failed to deserialize the JSON body into the target type: "
               "hid_otg_endpoint_budget: unknown variant `" + *budget + "`"});
  }
  return r;
}

std::function<void(tessery::config::AppConfig&)> setup_change(SetupRequest request) {
  return [request = std::move(request)](tessery::config::AppConfig& c) {
    apply_setup_request(c, request);
  };
}

asio::awaitable<Result<void>> remove_user(db::DbPool pool, std::string user_id) {
  std::vector<std::string> params;
  params.push_back(std::move(user_id));
  auto removed = co_await pool.execute_query("DELETE FROM users WHERE id = ?1", std::move(params));
  if (!removed) co_return fail(removed.error());
  co_return Result<void>{};
}

// The user row and the configuration, as one unit: a configuration that cannot be saved takes
// the new row with it, so the appliance can be set up again.
asio::awaitable<Result<void>> create_user_and_config(StatePtr state, SetupRequest request) {
  auto config = state->config->get_app_config();
  if (config->initialized) co_return fail(AppError::bad_request("Already initialized"));
  if (auto problem = username_problem(request.username))
    co_return fail(AppError::bad_request(*problem));
  if (count_chars(request.password) < 4)
    co_return fail(AppError::bad_request("Password must be at least 4 characters"));
  // ALSA names can open plugins that create files: only hardware devices are stored.
  if (request.audio_device && !request.audio_device->empty() &&
      !audio::is_hardware_device_name(*request.audio_device))
    co_return fail(AppError::bad_request("Invalid audio device: must be an ALSA hardware device such as hw:0,0"));
  if (request.video_format) {
    if (auto problem = video_format_problem(*request.video_format))
      co_return fail(AppError::bad_request(std::move(*problem)));
    request.video_format = canonical_video_format(*request.video_format);
  }
  // A gadget over the endpoint budget never binds and leaves keyboard and mouse dead: refuse
  // the choice before anything is stored, naming what frees endpoints.
  auto chosen = *config;
  apply_setup_request(chosen, request);
  std::filesystem::path udc_class = state->otg ? state->otg->roots().udc_class : "/sys/class/udc";
  auto gadget = otg::resolve_otg_hid_functions(chosen.hid, chosen.msd.enabled, udc_class);
  if (!gadget) co_return fail(otg::with_endpoint_advice(gadget.error()));
  auto existing = co_await auth::fetch_single_user(state->pool);
  if (!existing) co_return fail(existing.error());
  if (*existing) co_return fail(AppError::bad_request("A user account already exists"));

  auto created = co_await auth::create_user(state->pool, request.username, request.password);
  if (!created) co_return fail(created.error());
  auto saved = co_await state->config->update_app_config(setup_change(std::move(request)));
  if (saved) co_return saved;

  auto user = co_await auth::fetch_single_user(state->pool);
  if (user && *user) {
    auto removed = co_await remove_user(state->pool, (*user)->id);
    if (!removed) log().warn("Failed to remove the user of a failed setup: {}", removed.error());
  }
  co_return fail(saved.error());
}

asio::awaitable<void> start_ttyd(StatePtr state, tessery::config::ExtensionsConfig extensions) {
  if (!state->extensions || !extensions.ttyd.enabled) co_return;
  auto started = co_await state->extensions->start_extension_process(
      tessery::config::ExtensionId::ttyd, std::move(extensions));
  if (started)
    log().info("ttyd started during setup");
  else
    log().warn("Failed to start ttyd during setup: {}", started.error());
}

// New sessions get an Opus track from now on, as after a start with audio enabled.
asio::awaitable<void> enable_webrtc_audio(StatePtr state) {
  if (!state->webrtc) co_return;
  auto switched = co_await state->webrtc->set_audio_enabled(true);
  if (!switched) log().warn("Failed to enable WebRTC audio during setup: {}", switched.error());
}

asio::awaitable<Result<void>> start_chosen_services(StatePtr state) {
  auto config = state->config->get_app_config();
  if (state->otg) {
    auto applied = co_await otg::apply_otg_config(state->otg, config->hid, config->msd.enabled);
    if (!applied) log().warn("Failed to apply OTG config during setup: {}", applied.error());
  }
  log().info("Extension config after save: ttyd.enabled={}, rustdesk.enabled={}",
             config->extensions.ttyd.enabled, config->rustdesk.enabled);
  if (state->streamer && config->video.device) {
    const auto& video = config->video;
    auto format = video::pixel_format_from_setting(
        video.format ? std::optional<std::string_view>(*video.format) : std::nullopt);
    auto applied = co_await video::apply_streamer_config(state->streamer, *video.device, format,
                                                         video.width, video.height, video.fps);
    if (applied)
      log().info("Video configured: {} @ {}x{} {}", *video.device, video.width, video.height,
                 video::pixel_format_name(format));
    else
      log().warn("Failed to apply video config during setup: {}", applied.error());
  }
  if (state->hid) {
    auto reloaded = co_await state->hid->reload(hid::backend_spec_from_config(config->hid));
    if (reloaded)
      log().info("HID backend initialized: {}", backend_display(config->hid.backend));
    else
      log().warn("Failed to initialize HID backend during setup: {}", reloaded.error());
  }
  co_await start_ttyd(state, config->extensions);
  if (config->rustdesk.enabled) {
    // The defaults as the old section: the service starts as a change from nothing.
    auto defaults = tessery::config::default_rustdesk_config();
    auto applied = co_await apply_rustdesk_config(state, std::move(defaults), config->rustdesk);
    if (applied)
      log().info("RustDesk started during setup");
    else
      log().warn("Failed to start RustDesk during setup: {}", applied.error());
  }
  if (config->rtsp.enabled) {
    tessery::config::RtspConfig defaults;
    auto applied = co_await apply_rtsp_config(state, std::move(defaults), config->rtsp, false);
    if (applied)
      log().info("RTSP started during setup");
    else
      log().warn("Failed to start RTSP during setup: {}", applied.error());
  }
  if (state->audio && config->audio.enabled) {
    auto quality = audio::parse_audio_quality(config->audio.quality);
    if (!quality) co_return fail(quality.error());
    // Named, not a braced temporary: GCC 12 copies an aggregate argument of a coroutine bitwise.
    audio::AudioControllerConfig next{
        .device = config->audio.device, .enabled = true, .quality = *quality};
    auto applied = co_await state->audio->apply_config(std::move(next));
    if (applied)
      log().info("Audio started during setup: device={}", config->audio.device);
    else
      log().warn("Failed to start audio during setup: {}", applied.error());
    co_await enable_webrtc_audio(state);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<Response>> init_setup(StatePtr state, std::shared_ptr<utils::AsyncMutex> lock,
                                             Request request) {
  auto parsed = parse_setup_request(request);
  if (!parsed) co_return parsed.error().response();
  // One set-up at a time: a second one waits and then finds the appliance initialised.
  auto held = co_await lock->lock();
  if (!held) co_return fail(AppError::internal("setup cancelled"));
  auto done = co_await create_user_and_config(state, std::move(*parsed));
  if (!done) co_return fail(done.error());
  auto started = co_await start_chosen_services(state);
  if (!started) co_return fail(started.error());
  log().info("System initialized successfully");
  co_return api_response(true, std::string{"Setup completed"});
}

asio::awaitable<Result<Response>> get_setup_status(StatePtr state) {
  bool initialized = state->config->get_app_config()->initialized;
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("initialized").value(initialized).key("needs_setup").value(!initialized);
  write_platform_profile(w);
  w.end_object();
  co_return Response::json(std::move(out));
}

}  // namespace

void apply_setup_request(tessery::config::AppConfig& c, const SetupRequest& r) {
  c.initialized = true;
  if (r.video_device) c.video.device = r.video_device;
  if (r.video_format) c.video.format = r.video_format;
  if (r.video_width) c.video.width = *r.video_width;
  if (r.video_height) c.video.height = *r.video_height;
  if (r.video_fps) c.video.fps = *r.video_fps;
  if (r.audio_device) {
    c.audio.device = *r.audio_device;
    c.audio.enabled = true;
  }
  if (r.hid_backend) {
    c.hid.backend = *r.hid_backend == "otg"      ? HidBackendKind::otg
                    : *r.hid_backend == "ch9329" ? HidBackendKind::ch9329
                                                 : HidBackendKind::none;
  }
  if (r.hid_ch9329_port) c.hid.ch9329_port = *r.hid_ch9329_port;
  if (r.hid_ch9329_baudrate) c.hid.ch9329_baudrate = *r.hid_ch9329_baudrate;
  if (r.hid_otg_udc) c.hid.otg_udc = r.hid_otg_udc;
  if (r.hid_otg_profile)
    if (auto profile = setup_profile(*r.hid_otg_profile)) c.hid.otg_profile = *profile;
  if (r.hid_otg_endpoint_budget) c.hid.otg_endpoint_budget = *r.hid_otg_endpoint_budget;
  if (r.hid_otg_keyboard_leds) c.hid.otg_keyboard_leds = *r.hid_otg_keyboard_leds;
  if (r.msd_enabled) c.msd.enabled = *r.msd_enabled;
  if (r.ttyd_enabled) c.extensions.ttyd.enabled = *r.ttyd_enabled;
  if (r.rustdesk_enabled) c.rustdesk.enabled = *r.rustdesk_enabled;
}

void write_platform_profile(utils::JsonWriter& w) {
  // Fixed for this build: nothing is probed.
  using List = std::vector<std::string>;
  w.key("os").value("Linux");
  w.key("video_capture").value(List{"v4l2"});
  w.key("encoder").value(List{"software", "vaapi", "nvenc", "qsv", "amf", "rkmpp", "v4l2m2m"});
  w.key("hid").value(List{"otg", "ch9329", "none"});
  w.key("atx").value(List{"gpio", "usb_relay", "serial", "wol", "none"});
  w.key("rustdesk_available").value(true);
}

void register_setup_routes(Routes& routes, std::shared_ptr<AppState> state) {
  auto lock = std::make_shared<utils::AsyncMutex>();
  routes.get("/api/setup", [state](Request) { return get_setup_status(state); });
  routes.post("/api/setup/init",
              [state, lock](Request r) { return init_setup(state, lock, std::move(r)); });
}

}  // namespace tessery::web::handlers
