/*
 * Answers the HTTP requests that read and change the stream's mode, codec and bitrate, and lists
 * and tests the board's encoders. The status, constraints and mode handlers first get the stream
 * manager from the shared state and fail when there is none. A mode change is validated, checked
 * against the constraints, probed for a working encoder, and only then handed to the WebRTC
 * streamer and the manager. Work that blocks runs on the blocking pool while the handler's
 * coroutine waits. The self-check keeps process-wide state, because its encoder tests can outlive
 * the request that started them.
 */
#include "web/handlers/stream/stream_mode.hpp"

#include "auth/user_store.hpp"
#include "config/store.hpp"
#include "hwcodec/ffmpeg_ram_encoder.hpp"
#include "utils/log.hpp"
#include "video/codec/registry.hpp"
#include "video/codec/self_test.hpp"
#include "video/codec_constraints.hpp"
#include "video/stream_manager/stream_manager.hpp"
#include "video/streamer/streamer_state.hpp"
#include "web/handlers/json_body.hpp"
#include "webrtc/webrtc_stream_control.hpp"
#include "webrtc/webrtc_streamer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using Ordered = nlohmann::ordered_json;
using video::codec::VideoCodecType;

// The static is set up once, on the first call, and every later call returns the same logger.
utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::stream");
  return *logger;
}

// Turns a missing manager into a service-unavailable error, so that a handler can return it before
// it dereferences anything. The returned shared_ptr keeps the manager alive across the handler's
// co_awaits.
Result<std::shared_ptr<video::VideoStreamManager>> manager_of(const AppState& state) {
  if (!state.stream_manager)
    return fail(AppError::service_unavailable("Video stream manager not started"));
  return state.stream_manager;
}

asio::awaitable<Result<Response>> get_stream_status(StatePtr state) {
  auto manager = manager_of(*state);
  if (!manager) co_return fail(manager.error());
  auto stats = co_await video::get_streamer_stats(*manager);
  // ordered_json writes keys in the order they are first assigned, so the order of these
  // statements is the order in the answer.
  Ordered out;
  // The status names each signal state on its own, where the event folds them into "no_signal".
  // In WebRTC mode the pipeline captures: its loss of signal is the stream's.
  auto reason = video::published_reason(stats.state);
  // A loss of signal in the WebRTC pipeline goes before whatever the streamer reports. Without
  // one, the reason wins over the general state name.
  if (auto lost = video::webrtc_no_signal_reason(**manager))
    out["state"] = *lost;
  else
    out["state"] = reason ? *reason : video::published_state(stats.state);
  // Device, format and resolution are written as null when unknown, so their keys are present in
  // every answer.
  out["device"] = stats.device ? Ordered(*stats.device) : Ordered(nullptr);
  out["format"] =
      stats.format ? Ordered(video::pixel_format_name(*stats.format)) : Ordered(nullptr);
  out["resolution"] = stats.resolution
                          ? Ordered::array({stats.resolution->width, stats.resolution->height})
                          : Ordered(nullptr);
  out["clients"] = stats.clients;
  out["target_fps"] = stats.target_fps;
  // In double: a float widened on output would print 29.97 as 29.969999313354492.
  out["fps"] = static_cast<double>(stats.fps_x100) / 100.0;
  co_return Response::json(out.dump());
}

// Reports what the current settings allow. The list puts "mjpeg" first when it is allowed, then
// the permitted WebRTC codecs, so it uses the same kind of names as a mode request does.
asio::awaitable<Result<Response>> get_stream_constraints(StatePtr state) {
  auto manager = manager_of(*state);
  if (!manager) co_return fail(manager.error());
  auto c = video::current_codec_constraints(**manager);
  auto mode = co_await (*manager)->current_stream_mode_name((*manager)->mode());
  Ordered allowed = Ordered::array();
  if (c.allow_mjpeg) allowed.push_back("mjpeg");
  for (auto codec : c.allowed_codecs) allowed.push_back(video::codec::name(codec));
  Ordered out;
  out["success"] = true;
  out["allowed_codecs"] = std::move(allowed);
  out["locked_codec"] =
      c.locked_codec ? Ordered(video::codec::name(*c.locked_codec)) : Ordered(nullptr);
  out["disallow_mjpeg"] = !c.allow_mjpeg;
  out["sources"] = {{"rustdesk", c.rustdesk_enabled}, {"rtsp", c.rtsp_enabled}};
  out["reason"] = c.reason;
  out["current_mode"] = mode;
  co_return Response::json(out.dump());
}

asio::awaitable<Result<Response>> get_stream_mode(StatePtr state) {
  auto manager = manager_of(*state);
  if (!manager) co_return fail(manager.error());
  auto mode = co_await (*manager)->current_stream_mode_name((*manager)->mode());
  co_return write_mode_response({.mode = std::move(mode),
                                 .transition_id = (*manager)->transition_id(),
                                 .switching = (*manager)->switching()});
}

// The events of a codec change within WebRTC mode, after the answer went out.
asio::awaitable<void> notify_codec_switch(std::shared_ptr<video::VideoStreamManager> manager,
                                          std::string id, std::string from, std::string to) {
  log().info("Codec switch notified: {} -> {} (transition: {})", from, to, id);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // No co_await inside a conditional expression: GCC 12 mis-destroys its temporaries.
  std::string codec = to;
  // Without a WebRTC streamer the events carry the requested codec and hardware=false. With one,
  // both values are read back from it, so the ready event tells what the streamer reports and not
  // what was asked for.
  bool hardware = false;
  if (const auto& webrtc = manager->webrtc()) {
    auto current = co_await webrtc->video_codec();
    codec = video::codec::name(current);
    hardware = co_await webrtc->is_hardware_encoded();
  }
  // All three events carry the transition id that the HTTP answer gave, which lets a client match
  // them to its request. The order is changed, WebRTC ready, mode ready.
  manager->publish_stream_event(StreamModeChanged{id, to, from});
  manager->publish_stream_event(StreamWebrtcReady{id, codec, hardware});
  manager->publish_stream_event(StreamModeReady{id, to});
}

// What keeps a WebRTC mode of `codec` from encoding, found before the switch is announced: a
// "switched" answer would leave the viewer in front of a black picture.
std::optional<std::string> webrtc_encoder_problem(VideoCodecType codec,
                                                  config::EncoderType choice) {
  const auto format = video::codec::to_encoder_format(codec);
  const auto word = video::codec::display_name(format);
  if (auto module = hwcodec::ffmpeg_module_error())
    return fmt::format("Cannot encode {}: {}", word, *module);
  // The first use of the global registry blocks, which is why the caller runs this function on the
  // pool.
  const auto& registry = video::codec::EncoderRegistry::global();
  // A stored choice this board lacks was set aside at start-up: the automatic one runs.
  const auto backend = webrtc::usable_encoder_backend(registry, choice);
  // An empty backend means the automatic choice, so only a specifically chosen encoder can be
  // refused here. For example, a stored backend that the board has but that offers no VP9 encoder
  // refuses "vp9" and still passes "h264" if it has an encoder for that.
  if (backend && !registry.encoder_for_backend(format, *backend))
    return fmt::format("Cannot encode {}: the encoder {} is not available for it on this board",
                       word, config::to_text(choice));
  return std::nullopt;
}

// Switches between MJPEG and WebRTC, or between codecs within WebRTC. The checks run from cheap to
// costly, and nothing is changed until all of them pass. A change of codec within WebRTC answers
// at once with switching=false, while a change of mode goes through the manager and answers with
// switching=true once it has started.
asio::awaitable<Result<Response>> set_stream_mode(StatePtr state, utils::BlockingPool* blocking,
                                                  Request request) {
  auto body = json_object_body(request);
  // A rejected body carries its own ready-made response, so it is returned as one and not through
  // fail().
  if (!body) co_return body.error().response();
  auto requested = required_string(*body, "mode");
  if (!requested) co_return requested.error().response();
  auto manager = manager_of(*state);
  if (!manager) co_return fail(manager.error());
  auto m = *manager;

  auto constraints = video::current_codec_constraints(*m);
  std::string lower = *requested;
  // Lowers ASCII letters only, independent of the locale: "H265" becomes "h265". Other bytes stay
  // as they are and end in the invalid-mode error.
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  // Stays empty for "mjpeg" alone. From here on an empty codec means MJPEG mode and a set one
  // means WebRTC mode. "webrtc" is accepted as another word for "h264".
  std::optional<VideoCodecType> codec;
  if (lower == "h264" || lower == "webrtc")
    codec = VideoCodecType::h264;
  else if (lower == "h265")
    codec = VideoCodecType::h265;
  else if (lower == "vp8")
    codec = VideoCodecType::vp8;
  else if (lower == "vp9")
    codec = VideoCodecType::vp9;
  else if (lower != "mjpeg")
    co_return fail(AppError::bad_request(
        fmt::format("Invalid mode '{}'. Valid modes: mjpeg, h264, h265, vp8, vp9", lower)));
  if (!codec && !constraints.allow_mjpeg)
    co_return fail(
        AppError::bad_request(fmt::format("Codec 'mjpeg' is not allowed: {}", constraints.reason)));
  if (codec && !video::is_codec_allowed(constraints, *codec))
    co_return fail(AppError::bad_request(fmt::format(
        "Codec '{}' is not allowed: {}", video::codec::name(*codec), constraints.reason)));

  // Without a pool this probe is skipped, and a codec problem shows only when the streamer or the
  // manager refuses the request.
  if (codec && blocking) {
    // The choice is read here and copied into the job, so the pool thread does not touch the
    // application state.
    const auto choice = state->config->get_app_config()->stream.encoder;
    // Loading FFmpeg and the registry's first use block.
    auto job = blocking->run([c = *codec, choice] { return webrtc_encoder_problem(c, choice); });
    auto problem = co_await std::move(job);
    if (problem) {
      log().warn("Refusing the switch to {}: {}", lower, *problem);
      co_return fail(AppError::video(std::move(*problem)));
    }
  }

  const auto& webrtc = m->webrtc();
  const auto current_mode = m->mode();
  std::optional<VideoCodecType> current_codec;
  if (webrtc) current_codec = co_await webrtc->video_codec();
  // True only when WebRTC already runs with another codec. With h264 running, a request for "h265"
  // gives true; the same request from MJPEG mode gives false and needs a full mode switch below.
  const bool codec_change =
      codec && current_mode == config::StreamMode::webrtc && current_codec != *codec;

  // The codec is set before the mode switch is asked for, so a codec that the streamer refuses
  // leaves the mode as it was.
  if (codec && webrtc) {
    log().info("Setting WebRTC video codec to {}", video::codec_display_name(*codec));
    auto set = co_await webrtc->set_video_codec(*codec);
    if (!set) {
      // The viewer must not believe a codec runs that does not.
      log().warn("Failed to set video codec: {}", set.error().message());
      co_return fail(std::move(set.error()));
    }
    // The mode itself stays WebRTC, so the manager is not asked and this function makes the
    // transition id. current_codec has a value here, because it was read under the same test of
    // the streamer.
    if (codec_change) {
      auto id = auth::new_uuid_v4();
      std::string to{video::codec::name(*codec)};
      // The coroutine is detached and outlives this handler, so it gets its own copies of the
      // strings and a shared_ptr to the manager.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          notify_codec_switch(m, id, std::string{video::codec::name(*current_codec)}, to),
          asio::detached);
      co_return write_mode_response({.mode = to,
                                     .transition_id = id,
                                     .switching = false,
                                     .message = fmt::format("Codec switched to {}", to)});
    }
  }

  auto outcome = co_await video::request_mode_switch(
      m, codec ? config::StreamMode::webrtc : config::StreamMode::mjpeg);
  if (!outcome) co_return fail(std::move(outcome.error()));
  auto now = co_await m->current_stream_mode_name(m->mode());
  // The answer names the target and not the current mode, since the switch may still be running. A
  // request for "webrtc" is reported as "h264", the codec it was mapped to.
  if (outcome->switch_started)
    co_return write_mode_response({.mode = lower == "webrtc" ? std::string{"h264"} : lower,
                                   .transition_id = outcome->transition_id,
                                   .switching = true,
                                   .message = fmt::format("Switching to {} mode", lower)});
  // Another switch is under way, so the answer gives the manager's current mode and the transition
  // id from its outcome, not the requested mode.
  if (outcome->switch_in_progress)
    co_return write_mode_response({.mode = now,
                                   .transition_id = outcome->transition_id,
                                   .switching = true,
                                   .message = "Mode switch already in progress"});
  co_return write_mode_response({.mode = now, .switching = false, .message = "No switch needed"});
}

// Stores a bitrate preset, then tries to apply it to the running WebRTC streamer. The body looks
// like {"bitrate_preset": {"type": "Custom", "value": 4000}}; "value" is read for "Custom" alone,
// and the type names are case-sensitive.
asio::awaitable<Result<Response>> set_stream_bitrate(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto it = body->find("bitrate_preset");
  // Builds a 422 answer for a body that is valid JSON but has the wrong shape.
  auto refuse = [](std::string why) {
    return BodyRejected{422, "Failed to deserialize the JSON body into the target type: " + why}
        .response();
  };
  if (it == body->end()) co_return refuse("missing field `bitrate_preset`");
  if (!it->is_object()) co_return refuse("bitrate_preset: expected an object");
  auto type = required_string(*it, "type");
  if (!type) co_return type.error().response();
  // Each branch below either sets the preset or returns, so it has a value by the time it is
  // saved.
  config::BitratePreset preset;
  if (*type == "Speed") {
    preset = config::BitratePreset::speed();
  } else if (*type == "Balanced") {
    preset = config::BitratePreset::balanced();
  } else if (*type == "Quality") {
    preset = config::BitratePreset::quality();
  } else if (*type == "Custom") {
    auto value = optional_u32(*it, "value");
    // Two levels are tested: the outer one fails when "value" cannot be read as a u32, the inner
    // one is empty when the optional field is absent.
    if (!value) co_return value.error().response();
    if (!*value) co_return refuse("bitrate_preset: missing field `value`");
    preset = config::BitratePreset::custom(**value);
  } else {
    co_return refuse(fmt::format("bitrate_preset: unknown variant `{}`", *type));
  }
  // Named first: GCC 12 frees a lambda's conversion temporary twice inside co_await.
  std::function<void(config::AppConfig&)> change = [preset](config::AppConfig& c) {
    c.stream.bitrate_preset = preset;
  };
  auto saved = co_await state->config->update_app_config(std::move(change));
  // A failed save returns before the streamer is touched, so the running bitrate does not move
  // away from the stored one.
  if (!saved) co_return fail(saved.error());
  // The saved preset holds for the next pipeline even when the running one refuses it.
  if (state->webrtc) {
    auto applied = state->webrtc->apply_bitrate_preset(preset);
    if (applied)
      log().info("Bitrate updated to {}", preset.display());
    else
      log().warn("Failed to set bitrate dynamically: {}", applied.error().message());
  }
  // Success here means that the preset was saved. A refusal by the running streamer is only
  // logged.
  co_return api_response(true, fmt::format("Bitrate set to {}", preset.display()));
}

// Ties a codec's id in the API to its display name and its format in the encoder registry.
struct CodecRow {
  const char* id;
  const char* name;
  video::codec::EncoderFormat format;
};
// The order of these rows is the order of the codec list and of the self-check's columns.
// kSelfCheckCodecNames is matched to it by index, so both must change together.
constexpr CodecRow kWebRtcCodecs[] = {
    {"h264", "H.264 / WebRTC", video::codec::EncoderFormat::H264},
    {"h265", "H.265 / WebRTC", video::codec::EncoderFormat::H265},
    {"vp8", "VP8 / WebRTC", video::codec::EncoderFormat::VP8},
    {"vp9", "VP9 / WebRTC", video::codec::EncoderFormat::VP9},
};

// The reverse lookup from format to API id. A format without a row falls back to "h264", so a new
// format needs a row in the table to be named correctly.
const char* format_id(video::codec::EncoderFormat f) {
  for (const auto& row : kWebRtcCodecs)
    if (row.format == f) return row.id;
  return "h264";
}

// Fixed lower-case ids for the API, kept apart from the display names. The switch has no default,
// which lets a compiler warn about a new enumerator; the last return covers values outside the
// enumeration.
std::string_view backend_id(video::codec::EncoderBackend b) {
  using enum video::codec::EncoderBackend;
  switch (b) {
    case Vaapi:
      return "vaapi";
    case Nvenc:
      return "nvenc";
    case Qsv:
      return "qsv";
    case Amf:
      return "amf";
    case Rkmpp:
      return "rkmpp";
    case V4l2m2m:
      return "v4l2m2m";
    case MediaCodec:
      return "mediacodec";
    case Software:
      return "software";
  }
  return "software";
}

// Builds the codec list from the registry. The MJPEG entry is fixed and needs no encoder, so it is
// listed as available whatever the registry holds.
std::string codec_list_json(const video::codec::EncoderRegistry& registry) {
  Ordered codecs = Ordered::array();
  codecs.push_back({{"id", "mjpeg"},
                    {"name", "MJPEG / HTTP"},
                    {"protocol", "http"},
                    {"hardware", false},
                    {"backend", "software"},
                    {"available", true}});
  for (const auto& row : kWebRtcCodecs) {
    const auto& list = registry.encoders_for_format(row.format);
    Ordered entry;
    entry["id"] = row.id;
    entry["name"] = row.name;
    entry["protocol"] = "webrtc";
    // The first encoder of a format stands for the whole format: it decides both the hardware flag
    // and the backend name. With an empty list the codec is still listed, with hardware false,
    // backend null and available false.
    entry["hardware"] = !list.empty() && list.front().is_hardware;
    entry["backend"] =
        list.empty() ? Ordered(nullptr) : Ordered(video::codec::display_name(list.front().backend));
    entry["available"] = !list.empty();
    codecs.push_back(std::move(entry));
  }
  Ordered backends = Ordered::array();
  // The same registry seen from the other side: for each backend, the formats it can encode.
  for (auto b : registry.available_backends()) {
    Ordered formats = Ordered::array();
    for (auto f : registry.formats_for_backend(b)) formats.push_back(format_id(f));
    Ordered entry;
    entry["id"] = backend_id(b);
    entry["name"] = video::codec::display_name(b);
    entry["is_hardware"] = b != video::codec::EncoderBackend::Software;
    entry["supported_formats"] = std::move(formats);
    backends.push_back(std::move(entry));
  }
  Ordered out;
  out["success"] = true;
  out["codecs"] = std::move(codecs);
  out["backends"] = std::move(backends);
  return out.dump();
}

// Built on the pool, because the first use of the registry runs the detection and would hold up
// the event loop.
asio::awaitable<Result<Response>> list_stream_codecs(utils::BlockingPool* blocking) {
  auto job = blocking->run([] { return codec_list_json(video::codec::EncoderRegistry::global()); });
  auto body = co_await std::move(job);
  co_return Response::json(std::move(body));
}

// ---- encoder self-check ----

struct SelfCheckRow {
  const char* id;
  const char* label;
  std::uint32_t width, height;
};
// The sizes each codec is tested at, one table row each. With four codecs this makes 4 x 4 = 16
// cells.
constexpr SelfCheckRow kSelfCheckRows[] = {
    {"720p", "720p", 1280, 720},
    {"1080p", "1080p", 1920, 1080},
    {"2k", "2K", 2560, 1440},
    {"4k", "4K", 3840, 2160},
};
constexpr const char* kSelfCheckCodecNames[] = {"H.264", "H.265", "VP8", "VP9"};

// One check at a time, and no encoder tested again while an earlier test of it still runs
// (a test that passed its deadline goes on alone in the background).
struct SelfCheckState {
  std::mutex mutex;
  bool running = false;
  std::set<std::string> in_flight;
};
// One state for the whole process, so the request handler, the pool job and the detached test
// threads share it without any of them owning it.
SelfCheckState& self_check_state() {
  static SelfCheckState state;
  return state;
}

// Runs on a pool thread and blocks it: cells are tested one after another, each for up to 5 s, so
// 16 cells wait at most about 80 s. A null registry gives the full table with every cell failed.
std::string self_check_json(const video::codec::EncoderRegistry* registry) {
  using namespace std::chrono;
  auto& shared = self_check_state();
  Ordered codecs = Ordered::array();
  for (std::size_t i = 0; i < std::size(kWebRtcCodecs); ++i)
    codecs.push_back({{"id", kWebRtcCodecs[i].id}, {"name", kSelfCheckCodecNames[i]}});
  Ordered rows = Ordered::array();
  for (const auto& row : kSelfCheckRows) {
    Ordered cells = Ordered::array();
    for (const auto& codec : kWebRtcCodecs) {
      Ordered cell;
      // A cell starts as failed with a null time. Null therefore means that no test was run,
      // either for want of an encoder or because an earlier test of it is still going.
      cell["codec_id"] = codec.id;
      cell["ok"] = false;
      cell["elapsed_ms"] = nullptr;
      const auto* list = registry ? &registry->encoders_for_format(codec.format) : nullptr;
      if (!list || list->empty()) {
        cells.push_back(std::move(cell));
        continue;
      }
      // The registry's best entry: hardware when there is one, else the software encoder.
      const std::string name = list->front().name;
      {
        std::lock_guard lock(shared.mutex);
        // The insert tests and claims the name in one step under the lock. If an encoder hangs at
        // 720p, its name stays in the set, and its 1080p cell is reported as failed at once
        // without starting a second thread.
        if (!shared.in_flight.insert(name).second) {
          cells.push_back(std::move(cell));
          continue;
        }
      }
      const auto start = steady_clock::now();
      std::promise<Result<void>> promise;
      auto result = promise.get_future();
      bool ok = false;
      try {
        // The thread may outlive this call, so it owns the promise and holds copies of the name,
        // size and format. It reaches the shared state through the function and not through the
        // local reference.
        std::thread([promise = std::move(promise), name, row, f = codec.format]() mutable {
          video::codec::self_test_encoder(std::move(promise), name, row.width, row.height, f);
          std::lock_guard lock(self_check_state().mutex);
          self_check_state().in_flight.erase(name);
        }).detach();
        // The deadline counts from before the thread was started. A future made from a promise
        // does not block when destroyed, so a late test does not hold up the next cell.
        ok = result.wait_until(start + seconds(5)) == std::future_status::ready &&
             result.get().has_value();
      } catch (const std::system_error&) {
        // std::thread throws this when no thread can be started. The erase inside the thread then
        // never runs, so the name is released here; otherwise the encoder would be skipped in
        // every later check.
        std::lock_guard lock(shared.mutex);
        shared.in_flight.erase(name);
      }
      cell["ok"] = ok;
      // Includes the start of the thread. A test that missed its deadline shows about 5000 ms with
      // ok false.
      cell["elapsed_ms"] = duration_cast<milliseconds>(steady_clock::now() - start).count();
      cells.push_back(std::move(cell));
    }
    rows.push_back({{"resolution_id", row.id},
                    {"resolution_label", row.label},
                    {"width", row.width},
                    {"height", row.height},
                    {"cells", std::move(cells)}});
  }
  std::vector<std::string> names;
  if (registry)
    for (auto b : registry->available_backends())
      if (b != video::codec::EncoderBackend::Software)
        names.emplace_back(video::codec::display_name(b));
  std::string hardware;
  // Joins the names with a slash and no leading one: A and B give "A/B". An empty result is
  // reported as "None".
  for (const auto& n : names) hardware += (hardware.empty() ? "" : "/") + n;
  Ordered out;
  out["current_hardware_encoder"] = hardware.empty() ? std::string{"None"} : hardware;
  out["codecs"] = std::move(codecs);
  out["rows"] = std::move(rows);
  return out.dump();
}

// Refuses a second check while one runs. The flag is tested and set under one lock, so of two
// requests arriving together only one starts a job.
asio::awaitable<Result<Response>> run_encoder_self_check(utils::BlockingPool* blocking) {
  auto& shared = self_check_state();
  {
    std::lock_guard lock(shared.mutex);
    if (shared.running)
      co_return fail(AppError::service_unavailable("Encoder self-check already running"));
    shared.running = true;
  }
  log().info("Running encoder self-check");
  auto job = blocking->run([] {
    std::string out;
    try {
      out = self_check_json(&video::codec::EncoderRegistry::global());
    } catch (const std::exception&) {
      out = self_check_json(nullptr);
    }
    // The job clears the flag itself, so the release does not depend on the waiting request being
    // resumed.
    std::lock_guard lock(self_check_state().mutex);
    self_check_state().running = false;
    return out;
  });
  auto body = co_await std::move(job);
  co_return Response::json(std::move(body));
}

}  // namespace

// The two optional fields differ when empty: transition_id loses its key, while message is written
// as null.
Response write_mode_response(const ModeSwitchResponse& a) {
  Ordered out;
  out["success"] = a.success;
  out["mode"] = a.mode;
  if (a.transition_id) out["transition_id"] = *a.transition_id;
  out["switching"] = a.switching;
  out["message"] = a.message ? Ordered(*a.message) : Ordered(nullptr);
  return Response::json(out.dump());
}

// The handlers hold the state by shared_ptr but the pool by plain pointer, so the pool must
// outlive the routes.
void register_stream_mode_routes(Routes& routes, std::shared_ptr<AppState> state,
                                 utils::BlockingPool* blocking) {
  routes.get("/api/stream/status", [state](Request) { return get_stream_status(state); });
  routes.get("/api/stream/constraints", [state](Request) { return get_stream_constraints(state); });
  routes.get("/api/stream/mode", [state](Request) { return get_stream_mode(state); });
  routes.post("/api/stream/mode", [state, blocking](Request r) {
    return set_stream_mode(state, blocking, std::move(r));
  });
  routes.post("/api/stream/bitrate",
              [state](Request r) { return set_stream_bitrate(state, std::move(r)); });
  routes.get("/api/stream/codecs", [blocking](Request) { return list_stream_codecs(blocking); });
  routes.get("/api/video/encoder/self-check",
             [blocking](Request) { return run_encoder_self_check(blocking); });
}

}  // namespace tessery::web::handlers
