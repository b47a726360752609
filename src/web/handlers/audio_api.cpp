#include "web/handlers/audio_api.hpp"

#include "audio/controller.hpp"
#include "audio/websocket.hpp"
#include "utils/log.hpp"
#include "utils/throttle.hpp"
#include "web/handlers/json_body.hpp"
#include "webrtc/webrtc_streamer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tessery::web::handlers {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using StatePtr = std::shared_ptr<AppState>;
using Ordered = nlohmann::ordered_json;

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::audio");
  return *logger;
}

constexpr auto kPingPeriod = 30s;

Result<std::shared_ptr<audio::AudioController>> controller_of(const AppState& state) {
  if (!state.audio) return fail(AppError::service_unavailable("Audio controller not started"));
  return state.audio;
}

Ordered optional_text(const std::optional<std::string>& s) {
  return s ? Ordered(*s) : Ordered(nullptr);
}

asio::awaitable<Result<Response>> list_audio_devices(StatePtr state) {
  auto controller = controller_of(*state);
  if (!controller) co_return fail(controller.error());
  auto devices = co_await (*controller)->list_devices();
  if (!devices) co_return fail(devices.error());
  auto out = Ordered::array();
  for (const auto& d : *devices) {
    Ordered entry;
    entry["name"] = d.name;
    entry["description"] = d.description;
    entry["card_index"] = d.card_index;
    entry["device_index"] = d.device_index;
    entry["sample_rates"] = d.sample_rates;
    entry["channels"] = d.channels;
    entry["is_capture"] = d.is_capture;
    entry["is_hdmi"] = d.is_hdmi;
    entry["usb_bus"] = optional_text(d.usb_bus);
    out.push_back(std::move(entry));
  }
  co_return Response::json(out.dump(-1, ' ', false, Ordered::error_handler_t::replace));
}

asio::awaitable<Result<Response>> start_audio(StatePtr state) {
  auto controller = controller_of(*state);
  if (!controller) co_return fail(controller.error());
  auto started = co_await (*controller)->start_streaming();
  if (!started) co_return fail(started.error());
  // Live WebRTC sessions take up the audio that now runs.
  if (state->webrtc) co_await state->webrtc->start_session_audio_receivers();
  co_return api_response(true, "Audio streaming started");
}

asio::awaitable<Result<Response>> stop_audio(StatePtr state) {
  auto controller = controller_of(*state);
  if (!controller) co_return fail(controller.error());
  auto stopped = co_await (*controller)->stop_streaming();
  if (!stopped) co_return fail(stopped.error());
  co_return api_response(true, "Audio streaming stopped");
}

asio::awaitable<Result<Response>> get_audio_status(StatePtr state) {
  auto controller = controller_of(*state);
  if (!controller) co_return fail(controller.error());
  auto s = co_await (*controller)->status();
  Ordered out;
  out["enabled"] = s.enabled;
  out["streaming"] = s.streaming;
  out["state"] = std::string{audio::audio_state_name(s.state)};
  out["device"] = optional_text(s.device);
  out["quality"] = std::string{audio::quality_name(s.quality)};
  out["subscriber_count"] = s.subscriber_count;
  out["error"] = optional_text(s.error);
  co_return Response::json(out.dump(-1, ' ', false, Ordered::error_handler_t::replace));
}

asio::awaitable<Result<Response>> select_audio_device(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto device = required_string(*body, "device");
  if (!device) co_return device.error().response();
  auto controller = controller_of(*state);
  if (!controller) co_return fail(controller.error());
  auto selected = co_await (*controller)->select_device(*device);
  if (!selected) co_return fail(selected.error());
  co_return api_response(true, fmt::format("Audio device selected: {}", *selected));
}

asio::awaitable<Result<Response>> set_audio_quality(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto text = required_string(*body, "quality");
  if (!text) co_return text.error().response();
  auto quality = audio::parse_audio_quality(*text);
  if (!quality) co_return fail(quality.error());
  auto controller = controller_of(*state);
  if (!controller) co_return fail(controller.error());
  auto set = co_await (*controller)->set_quality(*quality);
  if (!set) co_return fail(set.error());
  co_return api_response(true,
                         fmt::format("Audio quality set to {}", audio::quality_name(*quality)));
}

struct SessionState {
  bool client_closed = false;
  bool reader_done = false;  // the client went: the writer's end is a cancel, not the stream's
};

asio::awaitable<void> read_client(WebSocket& socket, SessionState& session) {
  struct Done {
    SessionState& s;
    ~Done() { s.reader_done = true; }
  } done{session};
  while (true) {
    auto message = co_await socket.read();
    if (!message) {
      log().warn("Audio WebSocket receive error: {}", message.error().message());
      co_return;
    }
    if (!*message) {
      session.client_closed = true;
      co_return;
    }
    if ((*message)->text) log().debug("Received text message on audio WS: {}", (*message)->data);
  }
}

asio::awaitable<void> write_packets(WebSocket& socket, audio::AudioSubscription& packets,
                                    SessionState& session,
                                    std::chrono::steady_clock::time_point connected_at) {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  auto next_ping = std::chrono::steady_clock::now();  // the first ping goes out at once
  while (true) {
    timer.expires_at(next_ping);
    auto ready = co_await (packets.recv() || timer.async_wait(utils::use_tuple));
    if (ready.index() == 1) {
      if (std::get<0>(std::get<1>(ready))) co_return;  // cancelled
      auto pinged = co_await socket.ping();
      if (!pinged) {
        log().warn("Failed to send ping, disconnecting");
        co_return;
      }
      next_ping = std::max(next_ping + kPingPeriod, std::chrono::steady_clock::now());
      continue;
    }
    auto packet = std::move(std::get<0>(ready));
    if (!packet) {
      if (session.reader_done) co_return;
      log().info("Audio stream closed");
      // Our Close frame goes out while the reader still runs, so the handshake completes.
      if (!session.client_closed) {
        session.client_closed = true;  // no second Close after the loop
        auto closed = co_await socket.close();
        (void)closed;
      }
      co_return;
    }
    auto message = audio::audio_message(**packet, connected_at, std::chrono::steady_clock::now());
    auto sent = co_await socket.write_binary(message);
    if (!sent) {
      log().debug("Failed to send audio frame, client disconnected");
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_audio_websocket(WebSocket socket,
                                          std::shared_ptr<audio::AudioSource> source) {
  auto subscription = co_await source->subscribe();
  if (!subscription) {
    // Shared by every audio socket, so a flood of listeners logs once per second in all.
    static utils::LogThrottler throttle{1s};
    if (throttle.should_log("not streaming"))
      log().warn("Audio not streaming, rejecting WebSocket connection");
    auto sent = co_await socket.write_text(std::string{audio::kAudioNotStreaming});
    (void)sent;
    co_return;  // dropped without a Close frame
  }
  auto connected_at = std::chrono::steady_clock::now();
  // The session's one line, below INFO: every listener that comes would write it.
  log().debug("Audio WebSocket client connected");
  SessionState session;
  co_await (read_client(socket, session) ||
            write_packets(socket, *subscription, session, connected_at));
  if (!session.client_closed) {
    auto closed = co_await socket.close();
    (void)closed;
  }
}

void register_audio_routes(Routes& routes, std::shared_ptr<AppState> state) {
  routes.get("/api/audio/devices", [state](Request) { return list_audio_devices(state); });
  routes.post("/api/audio/start", [state](Request) { return start_audio(state); });
  routes.post("/api/audio/stop", [state](Request) { return stop_audio(state); });
  routes.get("/api/audio/status", [state](Request) { return get_audio_status(state); });
  routes.post("/api/audio/device",
              [state](Request r) { return select_audio_device(state, std::move(r)); });
  routes.post("/api/audio/quality",
              [state](Request r) { return set_audio_quality(state, std::move(r)); });
  routes.websocket("/api/ws/audio", [state](Request) -> asio::awaitable<Result<Response>> {
    // Not a coroutine: the services are copied into the upgrade handler.
    return [](StatePtr s) -> asio::awaitable<Result<Response>> {
      auto controller = controller_of(*s);
      if (!controller) co_return fail(controller.error());
      std::shared_ptr<audio::AudioSource> source = *controller;
      co_return Response::websocket(
          [source](WebSocket socket) { return run_audio_websocket(std::move(socket), source); });
    }(state);
  });
}

}  // namespace tessery::web::handlers
