#include "web/handlers/webrtc/webrtc_routes.hpp"

#include "video/stream_manager/stream_manager.hpp"
#include "web/handlers/json_body.hpp"
#include "webrtc/webrtc_streamer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kNotActive = "WebRTC mode not active. Current mode is MJPEG.";

bool configured(const std::optional<std::string>& value) { return value && !value->empty(); }

// The streamer, and an error while MJPEG is the mode (or nothing streams at all).
Result<std::shared_ptr<webrtc::WebRtcStreamer>> webrtc_of(const AppState& state) {
  if (!state.webrtc || !state.stream_manager)
    return fail(AppError::service_unavailable("WebRTC streamer not started"));
  if (state.stream_manager->mode() == config::StreamMode::mjpeg)
    return fail(AppError::service_unavailable(std::string{kNotActive}));
  return state.webrtc;
}

Ordered optional_text(const std::optional<std::string>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

// The login that asked: its end closes the session.
std::optional<std::string> login_of(const Request& request) {
  if (!request.session) return std::nullopt;
  return request.session->id;
}

asio::awaitable<Result<Response>> create_webrtc_session(StatePtr state, Request request) {
  auto streamer = webrtc_of(*state);
  if (!streamer) co_return fail(streamer.error());
  auto id = co_await (*streamer)->create_session(login_of(request));
  if (!id) co_return fail(std::move(id.error()));
  Ordered out;
  out["session_id"] = *id;
  co_return Response::json(out.dump());
}

asio::awaitable<Result<Response>> handle_webrtc_offer(StatePtr state, Request request) {
  auto body = json_record_body(request, "OfferRequest", {"sdp", "client_id"});
  if (!body) co_return body.error().response();
  auto sdp = required_string(*body, "sdp");
  if (!sdp) co_return sdp.error().response();
  auto client_id = optional_string(*body, "client_id");
  if (!client_id) co_return client_id.error().response();
  auto streamer = webrtc_of(*state);
  if (!streamer) co_return fail(streamer.error());
  auto answer =
      co_await (*streamer)->handle_offer(std::move(*sdp), std::move(*client_id), login_of(request));
  if (!answer) co_return fail(std::move(answer.error()));
  Ordered candidates = Ordered::array();
  for (const auto& c : answer->candidates) {
    Ordered entry;
    entry["candidate"] = c.candidate;
    entry["sdpMid"] = optional_text(c.sdp_mid);
    entry["sdpMLineIndex"] = c.sdp_mline_index ? Ordered(*c.sdp_mline_index) : Ordered(nullptr);
    entry["usernameFragment"] = optional_text(c.username_fragment);
    candidates.push_back(std::move(entry));
  }
  Ordered out;
  out["sdp"] = answer->sdp;
  out["session_id"] = answer->session_id;
  out["ice_candidates"] = std::move(candidates);
  co_return Response::json(out.dump());
}

// The browser's trickled candidate: {session_id, candidate: {candidate, sdpMLineIndex, ...}}.
asio::awaitable<Result<Response>> add_ice_candidate(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  auto id = required_string(*body, "session_id");
  if (!id) co_return id.error().response();
  auto it = body->find("candidate");
  if (it == body->end() || !it->is_object())
    co_return BodyRejected{422,
                           "Failed to deserialize the JSON body into the target type: "
                           "missing field `candidate`"}
        .response();
  auto text = required_string(*it, "candidate");
  if (!text) co_return text.error().response();
  std::uint32_t mline = 0;
  if (auto m = it->find("sdpMLineIndex"); m != it->end() && m->is_number_unsigned())
    mline = m->get<std::uint32_t>();
  if (!state->webrtc) co_return fail(AppError::service_unavailable("WebRTC streamer not started"));
  auto found = co_await state->webrtc->find_session(*id);
  auto session = std::dynamic_pointer_cast<webrtc::UniversalSession>(std::move(found));
  if (!session)
    co_return fail(
        AppError::not_found(fmt::format("Session not found: {}", webrtc::shown_session_id(*id))));
  // The end-of-candidates marker has an empty candidate line: nothing to add.
  if (!text->empty() && session->takes_candidate(*text)) {
    auto added = session->add_remote_candidate(mline, *text);
    if (!added) co_return fail(std::move(added.error()));
  }
  co_return api_response(true, std::nullopt);
}

asio::awaitable<Result<Response>> close_webrtc_session(StatePtr state, Request request) {
  auto body = json_record_body(request, "CloseSessionRequest", {"session_id"});
  if (!body) co_return body.error().response();
  auto id = required_string(*body, "session_id");
  if (!id) co_return id.error().response();
  if (state->webrtc) {
    auto closed = co_await state->webrtc->close_session(std::move(*id), "After close_session");
    if (!closed) co_return fail(std::move(closed.error()));
  }
  co_return api_response(true, "Session closed");
}

asio::awaitable<Result<Response>> get_webrtc_status(StatePtr state) {
  Ordered sessions = Ordered::array();
  if (state->webrtc) {
    for (const auto& s : co_await state->webrtc->list_sessions()) {
      Ordered entry;
      entry["session_id"] = s->id();
      entry["state"] = webrtc::state_name(s->connection_state());
      sessions.push_back(std::move(entry));
    }
  }
  Ordered out;
  out["session_count"] = sessions.size();
  out["sessions"] = std::move(sessions);
  co_return Response::json(out.dump());
}

asio::awaitable<Result<Response>> get_ice_servers(StatePtr state) {
  auto current = state->config->get_app_config();
  Ordered servers = Ordered::array();
  for (const auto& e : ice_server_entries(current->stream)) {
    Ordered entry;
    entry["urls"] = e.urls;
    if (e.username) entry["username"] = *e.username;
    if (e.credential) entry["credential"] = *e.credential;
    servers.push_back(std::move(entry));
  }
  Ordered out;
  out["ice_servers"] = std::move(servers);
  out["mdns_mode"] = mdns_mode_name(read_mdns_mode());
  co_return Response::json(out.dump());
}

}  // namespace

std::vector<IceServerEntry> ice_server_entries(const config::StreamConfig& stream) {
  const bool stun = configured(stream.stun_server);
  const bool turn = configured(stream.turn_server);
  if (!stun && !turn) return {{.urls = {std::string{kDefaultStunUrl}}}};
  std::vector<IceServerEntry> out;
  if (stun) out.push_back({.urls = {*stream.stun_server}});
  if (turn && stream.turn_username && stream.turn_password)
    out.push_back({.urls = {*stream.turn_server},
                   .username = stream.turn_username,
                   .credential = stream.turn_password});
  return out;
}

void register_webrtc_routes(Routes& routes, std::shared_ptr<AppState> state) {
  routes.post("/api/webrtc/session",
              [state](Request r) { return create_webrtc_session(state, std::move(r)); });
  routes.post("/api/webrtc/offer",
              [state](Request r) { return handle_webrtc_offer(state, std::move(r)); });
  routes.post("/api/webrtc/ice",
              [state](Request r) { return add_ice_candidate(state, std::move(r)); });
  routes.post("/api/webrtc/close",
              [state](Request r) { return close_webrtc_session(state, std::move(r)); });
  routes.get("/api/webrtc/status", [state](Request) { return get_webrtc_status(state); });
  routes.get("/api/webrtc/ice-servers", [state](Request) { return get_ice_servers(state); });
}

}  // namespace tessery::web::handlers
