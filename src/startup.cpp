/*
 * Brings the appliance up, keeps it serving until something ends it, and takes it down in order.
 * async_main drives this: data directory, database and stored configuration come first, then the
 * video, WebRTC, USB and audio parts, then the shared AppState, the background tasks and the web
 * server. The helpers above it build or stop single parts and pass shared pointers between them.
 * Failures in storage, configuration or listen addresses end the start, while a device or
 * streaming service that fails is logged and the start goes on. The set-password command branches
 * off early and uses just the database and the terminal.
 */
#include "startup.hpp"

#include "app_state.hpp"
#include "atx/controller.hpp"
#include "audio/controller.hpp"
#include "auth/user_store.hpp"
#include "config/store.hpp"
#include "db/database.hpp"
#include "device_info.hpp"
#include "device_info_broadcaster.hpp"
#include "event_bus.hpp"
#include "extensions/manager.hpp"
#include "hid/controller.hpp"
#include "hid/protocol.hpp"
#include "hid/setup.hpp"
#include "hid/websocket.hpp"
#include "msd/controller.hpp"
#include "otg/roots.hpp"
#include "rtsp/service.hpp"
#include "rustdesk/address.hpp"
#include "rustdesk/service.hpp"
#include "shutdown.hpp"
#include "update/update_service.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/log.hpp"
#include "utils/task_group.hpp"
#include "version.hpp"
#include "video/codec/registry.hpp"
#include "video/stream_manager/stream_control_adapter.hpp"
#include "video/stream_manager/stream_manager.hpp"
#include "video/streamer/video_streamer.hpp"
#include "web/handlers/app_routes.hpp"
#include "web/handlers/webrtc/webrtc_routes.hpp"
#include "web/server.hpp"
#include "webrtc/webrtc_streamer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

namespace tessery {
namespace {

namespace fs = std::filesystem;

// The static is set up at the first call, so no logger is fetched during static initialisation.
utils::Logger& log() {
  static auto logger = utils::get_logger("tessery");
  return *logger;
}

// Lets a coroutine leave with `co_return main_error(...)`, whatever value type its expected result
// has.
std::unexpected<MainError> main_error(std::string message) {
  return std::unexpected(MainError{std::move(message), {}});
}

// Decodes one code point per round: the lead byte gives the number of continuation bytes `n` and
// the first bits of `cp`, and the inner loop shifts in six bits from each of the others. A lone
// continuation byte such as 0x80 matches no lead pattern and fails.
bool is_valid_utf8(std::string_view s) {
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = c;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0)
        n = 1, cp = c & 0x1F;
      else if ((c & 0xF0) == 0xE0)
        n = 2, cp = c & 0x0F;
      else if ((c & 0xF8) == 0xF0)
        n = 3, cp = c & 0x07;
      else
        return false;
    }
    // Catches a sequence cut off at the end before the loop below reads past it. With E2 82 as the
    // last two bytes, n is 2 and 2 <= 2 fails; a plain last byte has n = 0 and 1 <= 0 passes.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // kMin[n] is the smallest value that needs n continuation bytes, which rejects overlong forms:
    // C0 80 decodes to 0, below kMin[1] = 0x80. Surrogates and values above 0x10FFFF are not valid
    // code points either.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Counts the bytes that are not continuation bytes, which equals the number of code points just
// for valid UTF-8. "é" is C3 A9 and counts as one.
std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Restores the terminal however the prompt ends.
class EchoOff {
 public:
  // When either terminal call fails, `active_` stays false and the destructor leaves the terminal
  // alone.
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    // ECHONL would still echo the newline with ECHO off, so both go. The prompt function prints
    // that newline itself.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSAFLUSH also drops input that was typed but not yet read. The destructor does the same, so
    // on a terminal the rest of a pasted block does not run into the next prompt.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  // A copy would restore the saved settings a second time, possibly over newer ones.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }

 private:
  termios saved_{};
  bool active_ = false;
};

/// Blocking: writes `prompt`, reads one line from standard input (without echo on a terminal).
/// Polls so that `interrupted` is seen within 100 ms.
std::expected<std::string, std::string> prompt_new_password(const std::string& prompt,
                                                            const std::atomic<bool>& interrupted) {
  // Echo goes off before the prompt shows, so nothing typed early is echoed.
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  // Empty for a pipe or a file, which has no echo to switch off. Being a local, it restores the
  // terminal on each return path below, errors and interruption included.
  std::optional<EchoOff> echo_off;
  if (terminal) echo_off.emplace();
  if (std::fputs(prompt.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
    return std::unexpected("failed to write the prompt to standard output");

  std::string line;
  while (true) {
    // Checked at the top of each round, so a flag that was set before this call ends the prompt
    // before anything is read.
    if (interrupted.load()) return std::unexpected("Interrupted");
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    // The timeout is what lets the loop come back to the flag: a plain read would block until the
    // user typed something. A result of 0 means nothing arrived in 100 ms, and the loop starts
    // over.
    int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0)
      return std::unexpected(
          fmt::format("failed to read standard input: {}", std::strerror(errno)));
    if (ready == 0) continue;
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from a pipe. With "abcd\nabcd\n"
    // on standard input the first prompt reads the first line and the confirmation still finds the
    // second.
    auto n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(
          fmt::format("failed to read standard input: {}", std::strerror(errno)));
    // Input that ends without a newline is still accepted: "abcd" and then end of input gives
    // "abcd". With nothing read at all, the line is empty and is refused below.
    if (n == 0) break;  // end of input ends the line
    line += c;
    if (c == '\n') break;
  }
  // The user's own Enter was not echoed, so the cursor still stands behind the prompt.
  if (terminal) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  // Checked on the whole line, before the trailing line-end characters go. "abcd\r\n" then becomes
  // "abcd"; spaces are kept, as they may be part of the password.
  if (!is_valid_utf8(line)) return std::unexpected("stream did not contain valid UTF-8");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return std::unexpected("Password cannot be empty");
  return line;
}

// Plain functions that build the jobs: a lambda with captures made inside a coroutine frame is
// miscompiled by GCC 12.
asio::awaitable<Result<void>> create_data_dir(utils::BlockingPool& pool, fs::path dir) {
  return pool.run([dir = std::move(dir)] { return db::create_private_directories(dir); });
}

// Returns the bare error code instead of a Result, because the caller logs a failed folder and
// carries on.
asio::awaitable<std::error_code> create_folder(utils::BlockingPool& pool, fs::path dir) {
  return pool.run([dir = std::move(dir)] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  });
}

// Opens the proof on the blocking pool and moves it into a shared, read-only object, the form in
// which AppState holds it.
asio::awaitable<Result<std::shared_ptr<const auth::LoginProof>>> open_login_proof(
    utils::BlockingPool& pool, fs::path dir) {
  return pool.run([dir = std::move(dir)]() -> Result<std::shared_ptr<const auth::LoginProof>> {
    auto proof = auth::LoginProof::open(dir);
    if (!proof) return std::unexpected(proof.error());
    return std::make_shared<const auth::LoginProof>(std::move(*proof));
  });
}

// Builds the change that update_app_config applies. It touches one field, so the other settings
// stay as they are.
std::function<void(config::AppConfig&)> set_msd_dir(std::string dir) {
  return [dir = std::move(dir)](config::AppConfig& c) { c.msd.msd_dir = dir; };
}

// The job owns its prompt text and a share of the flag, so both stay valid while the blocking
// thread reads, even if the waiting coroutine is gone by then.
asio::awaitable<std::expected<std::string, std::string>> ask_password(
    utils::BlockingPool& pool, std::string prompt, std::shared_ptr<std::atomic<bool>> interrupted) {
  return pool.run([prompt = std::move(prompt), interrupted = std::move(interrupted)] {
    return prompt_new_password(prompt, *interrupted);
  });
}

// Waits for one signal and does not arm itself again. A cancelled wait arrives with an error code
// and leaves the flag alone, so ending the command does not look like Ctrl-C.
void watch_for_interrupt(asio::signal_set& signals, std::shared_ptr<std::atomic<bool>> flag) {
  signals.async_wait([flag = std::move(flag)](const boost::system::error_code& ec, int) {
    if (!ec) flag->store(true);
  });
}

// Opens the database, finds the one local user, asks twice for the password and stores it. The
// checks run before the update, so an error up to that point leaves the old password in place.
asio::awaitable<std::expected<void, MainError>> run_set_password_command(Runtime& runtime,
                                                                         asio::signal_set& signals,
                                                                         fs::path data_dir) {
  auto dir = co_await create_data_dir(runtime.blocking(), data_dir);
  if (!dir) {
    // For an I/O failure the system's own message is shown, without the wrapping text of the
    // application error.
    auto* ec = dir.error().io_error();
    co_return main_error(ec ? ec->message() : dir.error().message());
  }
  auto pool = co_await db::open_database(data_dir);
  if (!pool) co_return main_error(pool.error().message());

  auto user = co_await auth::fetch_single_user(*pool);
  if (!user) co_return main_error(user.error().message());
  // A successful fetch can still hold no user, which is the state before the web setup was
  // completed. There is no account to change then, and none is created here.
  if (!*user) co_return main_error("No local user exists yet; complete setup in the web UI first.");

  // Ctrl-C ends the prompt (and restores the terminal) instead of being swallowed.
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  watch_for_interrupt(signals, interrupted);
  // Both prompts share one flag, so a Ctrl-C that arrives between them is seen by the second one
  // before it reads.
  auto first = co_await ask_password(runtime.blocking(), "New password: ", interrupted);
  if (!first) co_return main_error(first.error());
  auto second = co_await ask_password(runtime.blocking(), "Confirm password: ", interrupted);
  if (!second) co_return main_error(second.error());
  if (*first != *second) co_return main_error("Passwords do not match");
  // The limit counts characters, not bytes: "éàü" takes six bytes but is three characters, and is
  // refused.
  if (count_code_points(*first) < 4) co_return main_error("Password must be at least 4 characters");

  auto updated = co_await auth::update_user_password(*pool, (*user)->id, *first);
  if (!updated) co_return main_error(updated.error().message());

  // The sessions of a running server live in that process; this command holds none of its own.
  std::size_t revoked = 0;
  log().info("Password updated for user '{}' and {} sessions revoked", (*user)->username, revoked);
  auto line = fmt::format("Password updated for user '{}' (revoked {} sessions).\n",
                          (*user)->username, revoked);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  co_return std::expected<void, MainError>{};
}

/// An empty or blank `msd_dir` is "msd" in the data directory, a relative one is rebased onto it;
/// nullopt when it is absolute already. The data directory is made absolute first, so that a
/// relative data directory does not nest the folder deeper at every start.
std::optional<std::string> rebased_msd_dir(const std::string& msd_dir, const fs::path& data_dir,
                                           bool& relative) {
  // Reports to the caller whether a relative path was rebased, which is worth a warning; filling
  // in a blank setting is not.
  relative = false;
  std::error_code ec;
  // With the data directory "data" and the process started in /srv, the base is /srv/data and a
  // blank setting becomes /srv/data/msd. Without the absolute step "data/msd" would be stored,
  // count as relative at the next start and turn into "data/data/msd".
  auto base = fs::absolute(data_dir, ec).lexically_normal();
  // On an error std::filesystem::absolute returns an empty path, so the directory is used as it
  // was given.
  if (ec) base = data_dir;
  if (msd_dir.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return (base / "msd").string();
  // The blank check above has already returned for an empty string, so front() has a character to
  // read.
  if (msd_dir.front() == '/') return std::nullopt;
  relative = true;
  return (base / msd_dir).string();
}

// An option that was not given leaves the stored value alone. The address replaces the whole
// stored list and not just its first entry, and the HTTPS switch can turn HTTPS on but not off.
void apply_web_overrides(config::WebConfig& web, const CliArgs& args) {
  if (args.address) {
    web.bind_address = *args.address;
    web.bind_addresses = {*args.address};
  }
  if (args.http_port) web.http_port = *args.http_port;
  if (args.https_port) web.https_port = *args.https_port;
  if (args.enable_https) web.https_enabled = true;
  if (args.ssl_cert) web.ssl_cert_path = args.ssl_cert->string();
  if (args.ssl_key) web.ssl_key_path = args.ssl_key->string();
}

// Tests point every platform root (configfs, the UDC list, /dev, /proc) at a temporary tree.
otg::OtgRoots platform_otg_roots() {
  // An empty variable counts as unset and leaves the default roots.
  if (const char* root = std::getenv("TESSERY_PLATFORM_ROOT"); root && *root)
    return otg::OtgRoots::under(root);
  return {};
}

extensions::ExtensionPaths platform_extension_paths() {
  if (const char* root = std::getenv("TESSERY_PLATFORM_ROOT"); root && *root)
    return extensions::ExtensionPaths::under(root);
  return {};
}

// atoi gives 0 for text that is no number, so "abc", "0" and "-5" all leave the built-in limit in
// place.
update::UpdateService::Options update_options(const fs::path& data_dir) {
  update::UpdateService::Options options{.base_url = update::UpdateService::base_url_from_env(),
                                         .work_dir = data_dir / "updates"};
  // Tests give up on a stalled update server sooner than an appliance does.
  if (const char* secs = std::getenv("TESSERY_UPDATE_STALL_SECS"); secs && std::atoi(secs) > 0)
    options.limits.stall_timeout = std::chrono::seconds{std::atoi(secs)};
  return options;
}

// The functions below build the callbacks outside coroutine frames (see create_data_dir).
SnapshotPublisher snapshot_publisher(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)] { return publish_device_info(state); };
}

// The slot keeps a plain pointer to the pool, so the runtime must outlive it. A change marks the
// device information dirty; no snapshot is built or sent from here.
std::shared_ptr<atx::AtxSlot> new_atx_slot(utils::BlockingPool& blocking,
                                           std::shared_ptr<const EventBus> events) {
  auto slot = std::make_shared<atx::AtxSlot>();
  slot->env.blocking = &blocking;
  slot->changed = [events = std::move(events)] { events->mark_device_info_dirty(); };
  return slot;
}

// Collects what the routes need. The snapshot callback holds its own share of the state, so it
// keeps working for as long as the router exists.
web::AppRouteServices app_route_services(std::shared_ptr<AppState> state,
                                         utils::BlockingPool& blocking) {
  web::AppRouteServices services;
  services.state = state;
  if (state->stream_manager)
    services.stream_control = video::make_stream_control(state->stream_manager);
  services.events.bus = state->events;
  services.events.send_device_info_snapshot = [state](web::EventSink sink) {
    return send_device_info_snapshot(state, std::move(sink));
  };
  services.blocking = &blocking;
  return services;
}

// `initialized` reads the configuration at each call, so a setup finished in the web UI takes
// effect without a restart. The other members are shared with the state.
web::RouterLayers router_layers(std::shared_ptr<const AppState> state) {
  auto config = state->config;
  return web::RouterLayers{auth::AuthContext{
      .sessions = state->sessions,
      .revoked = state->revoked_sessions,
      .initialized = [config] { return config->get_app_config()->initialized; },
      .credentials = state->credentials,
  }};
}

using ServerResult = std::shared_ptr<std::optional<std::expected<void, std::string>>>;

asio::awaitable<void> serve(
    Runtime& runtime, config::WebConfig web, fs::path data_dir,
    std::shared_ptr<const web::Router> router, utils::WatchReceiver<bool> stop, ServerResult result,
    const utils::WatchSender<int>* ended,
    std::shared_ptr<utils::WatchSender<std::vector<std::string>>> listening) {
  // Read now, because `web` is moved away in the call below and the label is still needed for the
  // error text.
  auto label = web.https_enabled ? "HTTPS" : "HTTP";
  std::function<asio::any_io_executor()> connections = [&runtime] {
    return runtime.connection_executor();
  };
  // Passes on the addresses the server reports, to whoever watches `listening` in the state.
  std::function<void(std::vector<std::string>)> bound = [listening](std::vector<std::string> now) {
    listening->send_replace(std::move(now));
  };
  // Suspends for as long as the server runs. It returns after `stop` was set or when the server
  // could not start or failed, and the two cases differ in `served`.
  auto served = co_await web::run_web_server(
      runtime.executor(), std::move(web), std::move(data_dir), std::move(router), std::move(stop),
      runtime.blocking(), std::move(connections), std::move(bound));
  if (!served) log().error("{} server error: {}", label, served.error());
  *result = std::move(served);
  // Sent after the result is stored: the waiter in async_main wakes on this and later reads the
  // result. `ended` is a plain pointer, so the sender must outlive this coroutine.
  ended->send_replace(1);
}

// SIGINT, SIGTERM, a request on the channel, or the end of the web server.
asio::awaitable<ShutdownRequest> wait_for_shutdown_signal_or_server(
    asio::signal_set& signals, ShutdownReceiver& requests, utils::WatchReceiver<int>& ended) {
  using namespace asio::experimental::awaitable_operators;
  // The side that loses is cancelled, so the signal wait does not linger after the server has
  // ended.
  auto first = co_await (wait_for_shutdown_signal(signals, requests) || ended.changed());
  // The operator flattens the request's own alternatives into its result variant.
  if (auto* restart = std::get_if<ShutdownRestart>(&first)) co_return *restart;
  // An exit request and the end of the server both arrive here. async_main tells them apart by the
  // stored server result.
  co_return ShutdownExit{};
}

// The video streamer with the configured capture settings; a configured device is applied, and
// when that fails the streamer stays uninitialised so that the stream manager auto-detects one.
asio::awaitable<std::shared_ptr<video::VideoStreamer>> start_video_streamer(
    Runtime& runtime, std::shared_ptr<EventBus> events, config::AppConfig config) {
  // The configuration comes in by value, so the coroutine keeps its own copy across the suspension
  // below.
  video::StreamerEnv env;
  env.executor = runtime.executor();
  env.blocking = &runtime.blocking();
  auto streamer = video::VideoStreamer::create(std::move(env));
  streamer->set_event_bus(std::move(events));
  const auto& video = config.video;
  const auto& stream = config.stream;
  auto format = video::pixel_format_from_setting(
      video.format ? std::optional<std::string_view>(*video.format) : std::nullopt);
  log().debug("Parsed video config: {} @ {}x{}", video::pixel_format_name(format), video.width,
              video.height);
  // Starts from the streamer's present settings, so fields that are not set here keep their
  // values.
  auto settings = streamer->current_capture_config();
  settings.format = format;
  settings.resolution = {video.width, video.height};
  settings.fps = video.fps;
  streamer->set_config(settings);
  // Clamped before the narrowing cast: 0 becomes 1 and 300 becomes 100, where the bare cast would
  // turn 300 into 44.
  streamer->set_jpeg_quality(
      static_cast<std::uint8_t>(std::clamp<std::uint32_t>(video.quality, 1, 100)));
  streamer->mjpeg_handler()->set_auto_pause(stream::AutoPauseConfig{
      stream.auto_pause_enabled, stream.auto_pause_delay_secs, stream.client_timeout_secs});
  // Without a configured device the settings above are merely stored, and the choice of device is
  // left to the stream manager.
  if (video.device) {
    auto applied = co_await video::apply_streamer_config(streamer, *video.device, format,
                                                         video.width, video.height, video.fps);
    if (applied) {
      log().info("Video configured: {} @ {}x{} {}", *video.device, video.width, video.height,
                 video::pixel_format_name(format));
    } else {
      log().warn("Failed to initialize video with config: {}, will auto-detect", applied.error());
      // Set explicitly, because the failed attempt may have left another state, and auto-detection
      // relies on this one.
      streamer->set_state(video::StreamerState::Uninitialized);
    }
  }
  co_return streamer;
}

// A configuration restored from another board can name a hardware encoder this one lacks: every
// WebRTC viewer would then wait for a picture that never comes. This start uses the automatic
// choice instead; the stored one stays, so Settings shows it marked as not on this board.
asio::awaitable<void> use_an_encoder_this_board_has(utils::BlockingPool& blocking,
                                                    config::StreamConfig& stream) {
  // `stream` is a reference into the caller's start-up copy: it must stay alive until this
  // coroutine ends, and the call has to come before make_webrtc_streamer reads the encoder.
  const auto choice = stream.encoder;
  const auto backend = webrtc::encoder_backend_of(choice);
  // A choice that names no backend, or a software one, does not depend on the board's hardware and
  // returns without asking the registry.
  if (!backend || !video::codec::is_hardware(*backend)) co_return;
  // The registry's first use runs the encoder detection, which blocks.
  auto job = blocking.run([choice] {
    return webrtc::usable_encoder_backend(video::codec::EncoderRegistry::global(), choice);
  });
  const auto usable = co_await std::move(job);
  if (usable) co_return;
  log().warn(
      "Stored encoder {} is not available on this board: WebRTC video uses the automatic "
      "choice until another one is saved",
      config::to_text(choice));
  // Changes the start-up copy, not the store, so the stored choice is checked afresh at the next
  // start.
  stream.encoder = config::EncoderType::auto_;
}

// Creates the streamer from the configured geometry. What the capture side really holds is handed
// over later by configure_webrtc_capture.
std::shared_ptr<webrtc::WebRtcStreamer> make_webrtc_streamer(Runtime& runtime,
                                                             const config::AppConfig& config) {
  webrtc::WebRtcStreamerEnv env;
  env.executor = runtime.executor();
  env.blocking = &runtime.blocking();
  webrtc::WebRtcVideoSettings settings;
  settings.width = config.video.width;
  settings.height = config.video.height;
  settings.fps = config.video.fps;
  settings.format = video::pixel_format_from_setting(
      config.video.format ? std::optional<std::string_view>(*config.video.format) : std::nullopt);
  settings.bitrate_preset = webrtc::pipeline_bitrate_preset(config.stream.bitrate_preset);
  // Reads the encoder after use_an_encoder_this_board_has may have replaced it with the automatic
  // choice.
  settings.encoder_backend = webrtc::encoder_backend_of(config.stream.encoder);
  return webrtc::WebRtcStreamer::create(std::move(env), settings);
}

// The servers browsers are offered; with none configured that is the public STUN server.
void log_ice_servers(const config::StreamConfig& stream) {
  // An empty string counts as not set, as a missing value does. With just a TURN server
  // configured, the public STUN line is not logged.
  auto set = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  if (set(stream.stun_server)) log().info("Using custom STUN server: {}", *stream.stun_server);
  if (set(stream.turn_server))
    log().info("Using custom TURN server: {} (user: {})", *stream.turn_server,
               stream.turn_username.value_or(""));
  if (!set(stream.stun_server) && !set(stream.turn_server))
    log().info("Using public STUN server: {}", web::handlers::kDefaultStunUrl);
}

// The capture geometry and device the video streamer holds, handed to the WebRTC side before the
// stream manager exists.
asio::awaitable<void> configure_webrtc_capture(std::shared_ptr<video::VideoStreamer> streamer,
                                               std::shared_ptr<webrtc::WebRtcStreamer> webrtc) {
  // Taken from the streamer instead of the configuration, since that is where the applied settings
  // are.
  auto config = streamer->current_capture_config();
  log().debug("Initial video config: {}x{} {} @ {}fps", config.resolution.width,
              config.resolution.height, video::pixel_format_name(config.format), config.fps);
  std::shared_ptr<webrtc::WebRtcStreamControl> control = webrtc;
  auto handed = co_await video::hand_capture_to_webrtc(streamer, std::move(control), config);
  // Having no device is no reason to stop: start_stream_manager syncs the capture source again
  // once the manager is initialised.
  if (!handed) {
    log().warn("No capture device configured for WebRTC");
    co_return;
  }
  log().debug("WebRTC streamer configured for direct capture");
}

// Gives WebRTC sessions their links to the rest of the application: the end of a login, the ICE
// servers and HID input. The hooks hold copies or shared pointers, so they do not depend on the
// caller's locals.
void install_session_hooks(webrtc::WebRtcStreamer& webrtc,
                           std::shared_ptr<config::ConfigStore> store,
                           std::shared_ptr<hid::HidController> hid, auth::SessionStore logins) {
  webrtc::SessionHooks hooks;
  hooks.login_ended = [logins](std::string login) { return logins.wait_until_ended(login); };
  // Reads the stored configuration at each call, so changed servers apply without a new streamer.
  hooks.ice_servers = [store] {
    return webrtc::agent_ice_servers(store->get_app_config()->stream);
  };
  // Without a controller the data hook stays unset.
  if (hid) {
    // The captured pointer lives in the closure and not in the coroutine frame, so the hook must
    // exist for as long as a call of it runs.
    hooks.on_data = [hid](std::vector<std::uint8_t> bytes) -> asio::awaitable<void> {
      // Input that arrives while the backend is unavailable is dropped, not queued: a late key
      // press would act on a screen that has moved on.
      if (!hid->backend_available()) co_return;
      auto sent = co_await hid::dispatch_hid_message(hid, hid::parse_datachannel_hid(bytes));
      if (!sent) log().debug("Data channel HID message error: {}", sent.error().message());
    };
  }
  webrtc.set_session_hooks(std::move(hooks));
}

asio::awaitable<std::shared_ptr<video::VideoStreamManager>> start_stream_manager(
    std::shared_ptr<video::VideoStreamer> streamer, std::shared_ptr<webrtc::WebRtcStreamer> webrtc,
    std::shared_ptr<EventBus> events, std::shared_ptr<config::ConfigStore> store,
    config::StreamMode mode) {
  // Bus and store are attached before the manager is initialised, so events and settings are in
  // reach from the first step.
  co_await webrtc->set_event_bus(events);
  auto manager = video::VideoStreamManager::create(std::move(streamer), webrtc);
  manager->set_event_bus(std::move(events));
  manager->set_config_store(std::move(store));
  co_await video::init_stream_manager(manager, mode);
  // Initialisation can pick a device by itself when none was configured or the configured one
  // failed, so the WebRTC side is brought in line with the result.
  co_await video::sync_webrtc_capture_source(manager, "after init");
  log().info("Video stream manager initialized with mode: {}", video::stream_mode_log_name(mode));
  co_return manager;
}

// Copies just the keys and the uuid onto the configuration being updated. Assigning the whole
// `synced` value would undo a change made to other RustDesk settings in the meantime.
std::function<void(config::AppConfig&)> store_rustdesk_keys(config::RustDeskConfig synced) {
  return [synced = std::move(synced)](config::AppConfig& c) {
    c.rustdesk.public_key = synced.public_key;
    c.rustdesk.private_key = synced.private_key;
    c.rustdesk.signing_public_key = synced.signing_public_key;
    c.rustdesk.signing_private_key = synced.signing_private_key;
    c.rustdesk.uuid = synced.uuid;
  };
}

// Built in every case, so that the configuration API can start it later; started only when
// enabled and complete.
std::shared_ptr<rustdesk::RustDeskService> make_rustdesk(
    Runtime& runtime, const config::RustDeskConfig& config, std::shared_ptr<hid::HidController> hid,
    std::shared_ptr<video::VideoStreamManager> video, std::shared_ptr<audio::AudioSource> audio,
    std::vector<asio::ip::address> addresses, bool& startable) {
  rustdesk::RustDeskEnv env;
  env.executor = runtime.executor();
  // The same addresses the web server listens on, command-line override included.
  env.listen_addresses = std::move(addresses);
  env.blocking = &runtime.blocking();
  env.services.hid = std::move(hid);
  env.services.video = std::move(video);
  env.services.audio = std::move(audio);
  env.services.blocking = &runtime.blocking();
  // Tests close peers that do not log in sooner than an appliance does.
  if (const char* secs = std::getenv("TESSERY_RUSTDESK_LOGIN_SECS"); secs && std::atoi(secs) > 0)
    env.limits.login_deadline = std::chrono::seconds{std::atoi(secs)};
  // Set true in just one branch below, so a disabled or incomplete configuration is not started by
  // start_rustdesk.
  startable = false;
  if (!config.enabled) {
    log().info("RustDesk disabled in configuration");
  } else if (config.rendezvous_server.empty() || config.device_id.empty() ||
             config.device_password.empty()) {
    log().warn("RustDesk enabled but configuration is incomplete (missing server or credentials)");
  } else {
    log().info("Initializing RustDesk service: ID={} -> {}", config.device_id,
               rustdesk::with_default_rendezvous_port(config.rendezvous_server));
    startable = true;
  }
  return rustdesk::RustDeskService::create(config, std::move(env));
}

// The service is kept after a failed start, so that its status shows the error.
asio::awaitable<void> start_rustdesk(std::shared_ptr<rustdesk::RustDeskService> service,
                                     std::shared_ptr<config::ConfigStore> store,
                                     config::RustDeskConfig config, bool startable) {
  if (!startable) co_return;
  auto started = co_await service->start();
  if (!started) {
    log().error("Failed to start RustDesk service: {}", rustdesk::error_text(started.error()));
    co_return;
  }
  // sync_keys works on a copy, which is stored only when the call returns true. A failed save is a
  // warning, as the service is already running.
  auto synced = config;
  if (service->sync_keys(synced)) {
    auto saved = co_await store->update_app_config(store_rustdesk_keys(std::move(synced)));
    if (!saved) log().warn("Failed to save RustDesk credentials: {}", saved.error().message());
  }
  log().info("RustDesk service started");
}

// Three outcomes: an error is logged as a warning, a message says what was changed, and an empty
// value means there is nothing to report.
asio::awaitable<void> enforce_startup_codec_constraints(
    std::shared_ptr<video::VideoStreamManager> manager) {
  auto enforced = co_await video::enforce_codec_constraints(std::move(manager));
  if (!enforced)
    log().warn("Failed to enforce startup codec constraints: {}", enforced.error().message());
  else if (*enforced)
    log().info("{}", **enforced);
}

// Built whether audio is enabled or not; a failed start leaves it built, not streaming.
asio::awaitable<std::shared_ptr<audio::AudioController>> start_audio(
    Runtime& runtime, std::shared_ptr<EventBus> events, config::AudioConfig config) {
  // An unknown quality does not stop audio: the warning is logged and value_or below supplies
  // balanced.
  auto quality = audio::parse_audio_quality(config.quality);
  if (!quality)
    log().warn("Invalid audio quality in config (value={}): {}, using balanced",
               quoted_text(config.quality), quality.error().message());
  audio::AudioControllerEnv env;
  env.executor = runtime.executor();
  env.blocking = &runtime.blocking();
  if (const char* root = std::getenv("TESSERY_PLATFORM_ROOT"); root && *root)
    env.roots = audio::AudioRoots::under(root);
  audio::AudioControllerConfig settings{.device = config.device,
                                        .enabled = config.enabled,
                                        .quality = quality.value_or(audio::AudioQuality::balanced)};
  auto controller = audio::AudioController::create(std::move(env), std::move(settings));
  // Attached before streaming starts, so events of the start itself can reach the bus.
  controller->set_event_bus(std::move(events));
  if (config.enabled) {
    log().info("Audio enabled: {}, quality={}", config.device, config.quality);
    auto started = co_await controller->start_streaming();
    if (!started) log().warn("Failed to start audio streaming: {}", started.error().message());
  } else {
    log().info("Audio disabled in configuration");
  }
  co_return controller;
}

// WebRTC sessions are closed before the capture that feeds them stops. A failed stop is logged,
// and the streamer is shut down all the same.
asio::awaitable<void> stop_video(std::shared_ptr<AppState> state) {
  if (state->webrtc) co_await state->webrtc->close_all_and_release();
  if (!state->streamer) co_return;
  auto stopped = co_await video::stop_video_streaming(state->streamer);
  if (!stopped) log().warn("Failed to stop streamer: {}", stopped.error().message());
  co_await state->streamer->shutdown();
}

// Held while it stops, so that a configuration change applying at the same time finishes first.
asio::awaitable<void> stop_rustdesk(std::shared_ptr<rustdesk::RustDeskService> service,
                                    bool enabled) {
  if (!service) co_return;
  // The lock lasts until this coroutine returns, so no configuration change can start the service
  // again between the stop and the log line.
  auto lock = co_await service->apply_mutex().lock();
  // The service object always exists; one that never ran is not a service being stopped.
  bool ran = service->status().kind != rustdesk::ServiceStatus::Kind::stopped;
  // `ran` had to be read before this call, since the status afterwards no longer tells whether the
  // service was running.
  co_await service->stop();
  if (ran || enabled) log().info("RustDesk service stopped");
}

// The services stop in a fixed order; a failing step is logged and the next one runs. Services
// that are not built are skipped without a word.
asio::awaitable<void> shutdown_services(std::shared_ptr<AppState> state) {
  // Extensions, RustDesk and RTSP go first and video after them, as the two servers take their
  // picture from the stream manager. USB, power control and audio follow.
  if (state->extensions) {
    co_await state->extensions->shutdown();
    log().info("Extensions stopped");
  }
  // Reads the live configuration instead of the start-up copy, as the setting can have changed
  // while the server ran.
  co_await stop_rustdesk(state->rustdesk, state->config->get_app_config()->rustdesk.enabled);
  // Called without an if: GCC 12 miscompiles this coroutine call as the statement of one.
  co_await rtsp::stop_rtsp(state->rtsp);
  // A download under way would otherwise hold the exit for as long as the server sends.
  if (state->update) co_await state->update->shutdown();
  co_await stop_video(state);
  if (state->hid) co_await state->hid->shutdown();
  co_await msd::stop_msd(state->msd);
  // Kept while disabled, for a later reload; with nothing running there is nothing to stop.
  bool atx_enabled = state->atx && state->config->get_app_config()->atx.enabled;
  if (atx_enabled) co_await atx::stop_atx(state->atx);
  if (state->audio) co_await state->audio->shutdown();
}

}  // namespace

// The command line wins over the environment, and the fixed path is used when neither gives a
// directory.
std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& data_dir) {
  if (data_dir) return *data_dir;
  // A value that is not text is not taken as a path.
  if (const char* env = std::getenv("ONDREL_DATA_DIR"); env && is_valid_utf8(env)) return env;
  return "/etc/tessery";
}

// Runs the whole life of the process and returns its outcome. The order of the start is the order
// of dependencies: what is created earlier is handed to what follows, and the callbacks that point
// back are installed later.
asio::awaitable<std::expected<void, MainError>> async_main(Runtime& runtime, CliArgs args,
                                                           std::vector<std::string> raw_args) {
  // First of all, so that the messages below already follow the chosen filter.
  utils::init_logging(select_log_filter(args.log_level, args.verbose));
  // Caught from here on, so a stop asked for during start-up still runs the ordered shutdown.
  asio::signal_set signals{runtime.executor(), SIGINT, SIGTERM};
  log().debug("Async runtime: {} worker threads", runtime.worker_count());

  log().info("Starting Tessery v{}", kVersion);
  log().info("Platform mode: {} ({})", "Linux", "Linux");
  auto data_dir = resolve_data_dir(args.data_dir);
  log().info("Data directory: {}", data_dir.string());

  // Handled before the configuration is loaded, so the command starts no service and opens no
  // device.
  if (args.command == UserCommand::set_password) {
    auto done = co_await run_set_password_command(runtime, signals, data_dir);
    // Ends the wait that watch_for_interrupt may have left pending; its handler then gets an error
    // and does nothing.
    signals.cancel();
    co_return done;
  }

  // The data directory holds the password hash and private keys: only the owner may enter it.
  auto dir = co_await create_data_dir(runtime.blocking(), data_dir);
  if (!dir) co_return main_error(dir.error().message());
  auto pool = co_await db::open_database(data_dir);
  if (!pool) co_return main_error(pool.error().message());
  auto store = config::new_config_holder(*pool);
  auto loaded = co_await store->load_app_config();
  if (!loaded) co_return main_error(loaded.error().message());

  bool relative = false;
  // The result is absolute and is stored, so the next start gets nullopt here and writes nothing.
  if (auto msd_dir = rebased_msd_dir(store->get_app_config()->msd.msd_dir, data_dir, relative)) {
    if (relative) log().warn("MSD directory is relative, rebasing to {}", *msd_dir);
    auto stored = co_await store->update_app_config(set_msd_dir(*msd_dir));
    if (!stored) co_return main_error(stored.error().message());
  }
  // Read again from the store, because the update above may just have changed it.
  fs::path msd_root = store->get_app_config()->msd.msd_dir;
  for (const char* folder : {"images", "ventoy"}) {
    // A missing folder is logged and does not keep the rest of the appliance from starting.
    auto made = co_await create_folder(runtime.blocking(), msd_root / folder);
    if (made) log().warn("Failed to create MSD {} directory: {}", folder, made.message());
  }

  // The later steps read this copy only; the overrides are never stored.
  config::AppConfig startup_config = *store->get_app_config();
  // Must come before the addresses are parsed and the server is started, as both read this copy.
  apply_web_overrides(startup_config.web, args);

  // Parsed before any device is touched, so a bad address fails the start early. RustDesk uses the
  // same list further down.
  auto addresses = web::parse_listen_addresses(startup_config.web);
  if (!addresses) co_return main_error(addresses.error());
  const auto& web = startup_config.web;
  for (auto& address : *addresses) {
    auto port = web.https_enabled ? web.https_port : web.http_port;
    // IPv6 addresses need brackets to keep the port apart: ::1 with port 8080 is shown as
    // [::1]:8080.
    log().info("Server will listen on: {}://{}", web.https_enabled ? "https" : "http",
               address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                               : fmt::format("{}:{}", address.to_string(), port));
  }

  auto events = std::make_shared<EventBus>();
  log().info("Event bus initialized");

  auto streamer = co_await start_video_streamer(runtime, events, startup_config);

  log_ice_servers(startup_config.stream);
  // Has to run before the next line, which reads the encoder setting this call may change.
  co_await use_an_encoder_this_board_has(runtime.blocking(), startup_config.stream);
  auto webrtc = make_webrtc_streamer(runtime, startup_config);
  log().info("WebRTC streamer created");
  // In the background: the first viewer then does not wait for the key generation. An MJPEG-only
  // appliance never loads GStreamer.
  if (startup_config.stream.mode != config::StreamMode::mjpeg)
    runtime.blocking().submit([] { webrtc::prepare_dtls_certificate(); });

  // Yields both the OTG part that MSD needs next and the controller used by WebRTC, RustDesk and
  // the state.
  auto hid = co_await hid::start_usb_gadget_and_hid(runtime.executor(), runtime.blocking(),
                                                    startup_config.hid, startup_config.msd.enabled,
                                                    events, platform_otg_roots());

  auto msd_slot = co_await msd::start_msd(runtime.blocking(), hid.otg, startup_config.msd.enabled,
                                          startup_config.msd.msd_dir, data_dir / "ventoy", events);
  auto atx_slot = new_atx_slot(runtime.blocking(), events);
  co_await atx::start_atx(atx_slot, startup_config.atx);
  auto audio_controller = co_await start_audio(runtime, events, startup_config.audio);

  auto extension_manager = extensions::ExtensionManager::create(
      runtime.executor(), runtime.blocking(), platform_extension_paths());
  log().info("Extension manager initialized");

  auto sessions = auth::SessionStore{startup_config.auth.session_timeout_secs};
  // Hooks and audio controller are set on the streamer before the stream manager exists and before
  // the web server can bring in viewers.
  install_session_hooks(*webrtc, store, hid.controller, sessions);
  webrtc->set_audio_controller(audio_controller);
  if (startup_config.audio.enabled) {
    co_await webrtc->set_audio_enabled(true);
    log().debug("WebRTC audio enabled");
  }
  co_await configure_webrtc_capture(streamer, webrtc);
  auto stream_manager =
      co_await start_stream_manager(streamer, webrtc, events, store, startup_config.stream.mode);
  // Closes a circle: the audio controller exists before the stream manager, so the hook that leads
  // from one to the other can be installed only now.
  auto audio_hook =
      std::make_shared<const audio::StreamManagerHook>(video::audio_recovered_hook(stream_manager));
  co_await audio_controller->set_stream_manager_hook(std::move(audio_hook));

  bool rustdesk_startable = false;
  // Created here because the state needs the object, but started further down, once the state is
  // complete.
  auto rustdesk = make_rustdesk(runtime, startup_config.rustdesk, hid.controller, stream_manager,
                                audio_controller, *addresses, rustdesk_startable);
  // The RTSP service is built before the application state, so it gets the state's login guard
  // now rather than from the state.
  auto login_guard = std::make_shared<auth::LoginGuard>(
      auth::LoginGuardPolicy{.max_checks = std::min(available_cpus(), 8u)});
  auto rtsp_slot = std::make_shared<rtsp::RtspSlot>();
  rtsp_slot->env.executor = runtime.executor();
  rtsp_slot->env.video = rtsp::stream_manager_source(stream_manager);
  // The state below holds the same guard, so RTSP and web logins count against one limit: 4 checks
  // at once with 4 processors, and 8 with 16.
  rtsp_slot->env.login_guard = login_guard;
  auto rtsp_service = rtsp::make_rtsp(startup_config.rtsp, rtsp_slot->env);
  auto updater = update::UpdateService::create(runtime.executor(), runtime.blocking(),
                                               update_options(data_dir));

  // Without its key a browser's earlier login earns no place ahead of a crowd; logins still work.
  std::shared_ptr<const auth::LoginProof> login_proof;
  // On failure `login_proof` stays null and is stored in the state that way.
  auto proof = co_await open_login_proof(runtime.blocking(), data_dir);
  if (proof)
    login_proof = std::move(*proof);
  else
    log().warn("Login proofs disabled: {}", proof.error().message());

  // One object shared by the login sessions, the credential watch and the router's auth context,
  // so a session revoked through one is revoked for the others.
  auto revoked = std::make_shared<auth::RevokedSessions>();
  auto state = std::make_shared<AppState>(AppState{
      .data_dir = data_dir,
      .sessions = sessions,
      .revoked_sessions = revoked,
      .login_sessions = auth::LoginSessions{sessions, revoked},
      .credentials = std::make_shared<auth::CredentialWatch>(*pool, sessions, revoked),
      .login_guard = login_guard,
      .login_proof = login_proof,
      .pool = *pool,
      .blocking = &runtime.blocking(),
      .config = store,
      .otg = hid.otg,
      .hid = hid.controller,
      .msd = msd_slot,
      .atx = atx_slot,
      .events = events,
      .audio = audio_controller,
      .streamer = streamer,
      .stream_manager = stream_manager,
      .webrtc = webrtc,
      .rustdesk = rustdesk,
      .rtsp = rtsp_slot,
      .extensions = extension_manager,
      .update = updater,
  });
  // Attached before start_selected below, so the first extensions already have a bus to report to.
  extension_manager->set_event_bus(events);
  co_await start_rustdesk(rustdesk, store, startup_config.rustdesk, rustdesk_startable);
  co_await rtsp::start_rtsp(rtsp_slot, std::move(rtsp_service));
  co_await enforce_startup_codec_constraints(stream_manager);
  // Uses the stored configuration instead of the start-up copy, which was taken before the steps
  // above.
  co_await extension_manager->start_selected(store->get_app_config()->extensions, false);
  // The long-running tasks go into this one group, so the shutdown below can cancel them and wait
  // for them together.
  utils::TaskGroup background;
  background.spawn(runtime.executor(),
                   extensions::run_extension_health_checks(extension_manager, store),
                   "extension health check");
  log().info("Extension health check task started");

  state->credentials->start(runtime.executor(), background);
  // A first snapshot is published and awaited before the broadcaster starts to follow changes.
  co_await publish_device_info(state);
  spawn_device_info_broadcaster(*events, snapshot_publisher(state), background, runtime.executor());
  background.spawn(runtime.executor(), atx::watch_power_led(state->atx, std::chrono::seconds(1)),
                   "ATX power LED watch");

  auto router =
      web::build_api_router(app_route_services(state, runtime.blocking()), router_layers(state));
  // Subscribed before serving, so neither an early request nor an early end of the server is
  // missed.
  auto requests = state->shutdown.subscribe();
  // Both senders live in this frame while the server task uses them, so they are declared outside
  // the task and stay until the end of the function.
  utils::WatchSender<bool> stop_server{false};
  utils::WatchSender<int> server_ended{0};
  auto ended = server_ended.subscribe();
  // Stays empty until the server has returned, which sets "still running" apart from success and
  // failure.
  auto server_result = std::make_shared<std::optional<std::expected<void, std::string>>>();
  background.spawn(runtime.executor(),
                   serve(runtime, startup_config.web, data_dir, router, stop_server.subscribe(),
                         server_result, &server_ended, state->listening),
                   "web server");

  auto first = co_await wait_for_shutdown_signal_or_server(signals, requests, ended);

  // The server is told to stop before the group is cancelled, and the wait is limited to ten
  // seconds so that a stuck task cannot hold the exit.
  stop_server.send_replace(true);
  background.cancel();
  co_await background.wait(std::chrono::seconds(10));
  // Comes after the wait, so that requests and background tasks have ended, or had their ten
  // seconds, before the services they use go away.
  co_await shutdown_services(state);
  // Left until the services are down, as the WebRTC sessions closed there may still use the
  // library's threads.
  co_await webrtc::end_library_threads(runtime.blocking());
  // The database worker posts each job's completion to the runtime's executors: it ends while
  // they still exist.
  auto closing = runtime.blocking().run([pool = state->pool]() mutable { pool.close(); });
  // Awaited, so that the worker's last completions are delivered before the runtime goes away.
  co_await std::move(closing);
  log().info("Server shutdown complete");

  // The outer value is empty when the server did not return in time, and the inner one holds its
  // error. A server error also wins over a restart request.
  if (*server_result && !**server_result) {
    // A server that could not start or failed is a failure of the process, not an exit.
    co_return main_error((**server_result).error());
  }
  if (auto* restart = std::get_if<ShutdownRestart>(&first)) {
    state.reset();
    // The raw arguments go to the new process because the command-line overrides are not stored
    // and must be parsed again. The call returns only on failure, so its result is an error in any
    // case.
    co_return std::unexpected(restart_process(*restart, raw_args));
  }
  co_return std::expected<void, MainError>{};
}

}  // namespace tessery
