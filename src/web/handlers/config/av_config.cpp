#include "web/handlers/config/av_config.hpp"

#include "config/store.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/log.hpp"
#include "video/codec/registry.hpp"
#include "video/pixel_format.hpp"
#include "video/stream_manager/stream_manager.hpp"
#include "web/handlers/json_body.hpp"
#include "webrtc/webrtc_streamer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using GuardsPtr = std::shared_ptr<config::ApplyGuards>;
using Ordered = nlohmann::ordered_json;
namespace cfg = tessery::config;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::config::apply");
  return *logger;
}

Ordered optional_text(const std::optional<std::string>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}

std::string video_section_json(const cfg::VideoConfig& v) {
  Ordered out;
  out["device"] = optional_text(v.device);
  out["format"] = optional_text(v.format);
  out["width"] = v.width;
  out["height"] = v.height;
  out["fps"] = v.fps;
  out["quality"] = v.quality;
  return out.dump();
}

Response rejected(const BodyRejected& r) { return r.response(); }

asio::awaitable<Result<Response>> get_video_config(StatePtr state) {
  co_return Response::json(video_section_json(state->config->get_app_config()->video));
}

struct VideoUpdate {
  std::optional<std::string> device, format;
  std::optional<std::uint32_t> width, height, fps, quality;
};

asio::awaitable<Result<Response>> update_video_config(StatePtr state, GuardsPtr guards,
                                                      Request request) {
  auto body = json_object_body(request);
  if (!body) co_return rejected(body.error());
  VideoUpdate u;
  auto device = optional_string(*body, "device");
  if (!device) co_return rejected(device.error());
  auto format = optional_string(*body, "format");
  if (!format) co_return rejected(format.error());
  u.device = *device;
  u.format = *format;
  struct Range {
    const char* name;
    std::optional<std::uint32_t>* into;
    std::uint32_t lo, hi;
    const char* message;
  };
  const Range ranges[] = {
      {"width", &u.width, 320, 7680, "Invalid width: must be 320-7680"},
      {"height", &u.height, 240, 4320, "Invalid height: must be 240-4320"},
      {"fps", &u.fps, 1, 120, "Invalid fps: must be 1-120"},
      {"quality", &u.quality, 1, 100, "Invalid quality: must be 1-100"},
  };
  for (const auto& r : ranges) {
    auto value = optional_u32(*body, r.name);
    if (!value) co_return rejected(value.error());
    *r.into = *value;
  }
  for (const auto& r : ranges)
    if (*r.into && (**r.into < r.lo || **r.into > r.hi))
      co_return fail(AppError::bad_request(r.message));
  // A name no capture could ever deliver is refused; a device that is away now is not, it may
  // come back.
  if (u.format) {
    if (auto problem = video_format_problem(*u.format))
      co_return fail(AppError::bad_request(std::move(*problem)));
    u.format = canonical_video_format(*u.format);
  }

  auto guard = config::take_apply_guard(guards->video, "video");
  if (!guard) co_return fail(guard.error());
  // Named first: GCC 12 frees a lambda's conversion temporary twice inside co_await.
  std::function<void(cfg::AppConfig&)> change = [u](cfg::AppConfig& c) {
    if (u.device) c.video.device = u.device;
    if (u.format) c.video.format = u.format;
    if (u.width) c.video.width = *u.width;
    if (u.height) c.video.height = *u.height;
    if (u.fps) c.video.fps = *u.fps;
    if (u.quality) c.video.quality = *u.quality;
  };
  auto saved = co_await state->config->update_app_config(std::move(change));
  if (!saved) co_return fail(saved.error());
  const auto stored = state->config->get_app_config()->video;

  log().info("Applying video config changes...");
  if (!stored.device) co_return fail(AppError::bad_request("video_device is required"));
  std::string upper = stored.format.value_or("");
  for (auto& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  const auto pixel = video::pixel_format_from_setting(
      stored.format ? std::optional<std::string_view>(upper) : std::nullopt);
  if (state->stream_manager) {
    auto applied = co_await video::apply_video_config(state->stream_manager, *stored.device, pixel,
                                                      stored.width, stored.height, stored.fps);
    if (!applied) co_return fail(std::move(applied.error()));
    // The device picks another size when it does not offer the one asked for: stored, not
    // applied.
    auto actual = state->stream_manager->streamer()->current_capture_config().resolution;
    if ((u.width || u.height) && (actual.width != stored.width || actual.height != stored.height))
      co_return fail(
          AppError::video(fmt::format("The capture device does not offer {}x{}: it captures {}x{}",
                                      stored.width, stored.height, actual.width, actual.height)));
  }
  log().info("Video config applied successfully");
  co_return Response::json(video_section_json(stored));
}

bool blank(const std::optional<std::string>& v) {
  if (!v) return true;
  return v->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

asio::awaitable<Result<Response>> get_stream_config(StatePtr state) {
  co_return Response::json(stream_section_json(state->config->get_app_config()->stream));
}

BodyRejected bad_field(const char* name, std::string_view why) {
  return {422, fmt::format("Failed to deserialize the JSON body into the target type: {}: {}", name,
                           why)};
}

struct StreamUpdate {
  std::optional<cfg::StreamMode> mode;
  std::optional<cfg::EncoderType> encoder;
  std::optional<cfg::BitratePreset> bitrate;
  std::optional<std::string> stun, turn, user, password;
};

std::expected<std::optional<cfg::BitratePreset>, BodyRejected> bitrate_of(const Json& body) {
  auto it = body.find("bitrate_preset");
  if (it == body.end() || it->is_null()) return std::optional<cfg::BitratePreset>{};
  if (!it->is_object()) return std::unexpected(bad_field("bitrate_preset", "expected an object"));
  auto type = required_string(*it, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "Speed") return cfg::BitratePreset::speed();
  if (*type == "Balanced") return cfg::BitratePreset::balanced();
  if (*type == "Quality") return cfg::BitratePreset::quality();
  if (*type != "Custom")
    return std::unexpected(bad_field("bitrate_preset", fmt::format("unknown variant `{}`", *type)));
  auto value = optional_u32(*it, "value");
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(bad_field("bitrate_preset", "missing field `value`"));
  return cfg::BitratePreset::custom(**value);
}

asio::awaitable<Result<Response>> update_stream_config(StatePtr state, GuardsPtr guards,
                                                       utils::BlockingPool* blocking,
                                                       Request request) {
  auto body = json_object_body(request);
  if (!body) co_return rejected(body.error());
  StreamUpdate u;
  auto mode = optional_string(*body, "mode");
  if (!mode) co_return rejected(mode.error());
  if (*mode) {
    u.mode = cfg::parse_stream_mode(**mode);
    if (!u.mode) co_return rejected(bad_field("mode", fmt::format("unknown variant `{}`", **mode)));
  }
  auto encoder = optional_string(*body, "encoder");
  if (!encoder) co_return rejected(encoder.error());
  if (*encoder) {
    u.encoder = cfg::parse_encoder_type(**encoder);
    if (!u.encoder)
      co_return rejected(bad_field("encoder", fmt::format("unknown variant `{}`", **encoder)));
  }
  auto bitrate = bitrate_of(*body);
  if (!bitrate) co_return rejected(bitrate.error());
  u.bitrate = *bitrate;
  for (auto [name, into] :
       {std::pair{"stun_server", &u.stun}, std::pair{"turn_server", &u.turn},
        std::pair{"turn_username", &u.user}, std::pair{"turn_password", &u.password}}) {
    auto text = optional_string(*body, name);
    if (!text) co_return rejected(text.error());
    *into = *text;
  }
  // An empty text clears the server: the browser then gets the default again.
  if (u.stun && !u.stun->empty() && !u.stun->starts_with("stun:"))
    co_return fail(AppError::bad_request(
        "STUN server must start with 'stun:' (e.g., stun:stun.example.com:19302)"));
  if (u.turn && !u.turn->empty() && !u.turn->starts_with("turn:") && !u.turn->starts_with("turns:"))
    co_return fail(AppError::bad_request(
        "TURN server must start with 'turn:' or 'turns:' (e.g., turn:turn.example.com:3478)"));
  // Stored, a backend this board lacks would leave every WebRTC viewer without a picture.
  const auto wanted = u.encoder ? webrtc::encoder_backend_of(*u.encoder) : std::nullopt;
  if (wanted && video::codec::is_hardware(*wanted) && blocking) {
    const auto chosen = *u.encoder;
    // The registry's first use runs the encoder detection, which blocks.
    auto job = blocking->run([chosen] {
      return encoder_choice_problem(video::codec::EncoderRegistry::global(), chosen);
    });
    auto problem = co_await std::move(job);
    if (problem) co_return fail(AppError::bad_request(std::move(*problem)));
  }

  auto guard = config::take_apply_guard(guards->stream, "stream");
  if (!guard) co_return fail(guard.error());
  std::function<void(cfg::AppConfig&)> change = [u](cfg::AppConfig& c) {
    auto& s = c.stream;
    if (u.mode) s.mode = *u.mode;
    if (u.encoder) s.encoder = *u.encoder;
    if (u.bitrate) s.bitrate_preset = *u.bitrate;
    auto text = [](std::optional<std::string>& field, const std::optional<std::string>& given) {
      if (given) field = given->empty() ? std::nullopt : given;
    };
    text(s.stun_server, u.stun);
    text(s.turn_server, u.turn);
    text(s.turn_username, u.user);
    text(s.turn_password, u.password);
  };
  auto saved = co_await state->config->update_app_config(std::move(change));
  if (!saved) co_return fail(saved.error());
  const auto stored = state->config->get_app_config()->stream;

  log().info("Applying stream config changes...");
  if (state->webrtc) {
    if (u.encoder) {
      auto backend = webrtc::encoder_backend_of(stored.encoder);
      log().info("Updating encoder backend to: {} (from config: {})",
                 backend ? video::codec::display_name(*backend) : std::string_view{"auto"},
                 cfg::to_text(stored.encoder));
      state->webrtc->set_encoder_backend(backend);
    }
    if (u.bitrate)
      state->webrtc->set_bitrate_preset(webrtc::pipeline_bitrate_preset(stored.bitrate_preset));
    if (u.stun || u.turn || u.user || u.password) {
      // New sessions read the servers from the stored section; the log names no credentials.
      log().info("Updating ICE config: STUN={}, TURN={}", stored.stun_server.value_or("none"),
                 stored.turn_server ? "configured" : "none");
    }
  }
  log().info("Stream config applied: encoder={}, bitrate={}", cfg::to_text(stored.encoder),
             stored.bitrate_preset.display());
  co_return Response::json(stream_section_json(stored));
}

}  // namespace

std::optional<std::string> video_format_problem(std::string_view format) {
  if (video::parse_pixel_format_setting(format)) return std::nullopt;
  std::vector<std::string_view> names;
  for (auto f : video::kAllPixelFormats) names.push_back(video::pixel_format_name(f));
  return fmt::format("Invalid format: must be one of {}", fmt::join(names, ", "));
}

std::optional<std::string> canonical_video_format(std::string_view format) {
  auto pixel = video::parse_pixel_format_setting(format);
  if (!pixel) return std::nullopt;
  return std::string{video::pixel_format_name(*pixel)};
}

std::optional<std::string> encoder_choice_problem(const video::codec::EncoderRegistry& registry,
                                                  cfg::EncoderType choice) {
  using video::codec::EncoderBackend;
  auto backend_of = [](cfg::EncoderType t) {
    return video::codec::preferred_backend(static_cast<video::codec::EncoderType>(t));
  };
  const auto present = registry.available_backends();
  auto has = [&](cfg::EncoderType t) {
    auto b = backend_of(t);
    return !b || std::ranges::find(present, *b) != present.end();
  };
  if (has(choice)) return std::nullopt;
  std::vector<std::string_view> offered;
  for (auto t : {cfg::EncoderType::auto_, cfg::EncoderType::software, cfg::EncoderType::vaapi,
                 cfg::EncoderType::nvenc, cfg::EncoderType::qsv, cfg::EncoderType::amf,
                 cfg::EncoderType::rkmpp, cfg::EncoderType::v4l2m2m})
    if (has(t)) offered.push_back(cfg::to_text(t));
  return fmt::format("Invalid encoder: {} is not available on this board (available: {})",
                     cfg::to_text(choice), fmt::join(offered, ", "));
}

std::string stream_section_json(const cfg::StreamConfig& s) {
  Ordered out;
  out["mode"] = cfg::to_text(s.mode);
  out["encoder"] = cfg::to_text(s.encoder);
  out["bitrate_preset"] = Ordered::parse(cfg::to_json(s.bitrate_preset));
  out["has_public_ice_servers"] = true;
  out["using_public_ice_servers"] = blank(s.stun_server) && blank(s.turn_server);
  out["stun_server"] = optional_text(s.stun_server);
  out["turn_server"] = optional_text(s.turn_server);
  out["turn_username"] = optional_text(s.turn_username);
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

void register_av_config_routes(Routes& routes, std::shared_ptr<AppState> state,
                               std::shared_ptr<config::ApplyGuards> guards,
                               utils::BlockingPool* blocking) {
  routes.get("/api/config/video", [state](Request) { return get_video_config(state); });
  routes.patch("/api/config/video", [state, guards](Request r) {
    return update_video_config(state, guards, std::move(r));
  });
  routes.get("/api/config/stream", [state](Request) { return get_stream_config(state); });
  routes.patch("/api/config/stream", [state, guards, blocking](Request r) {
    return update_stream_config(state, guards, blocking, std::move(r));
  });
}

}  // namespace tessery::web::handlers
