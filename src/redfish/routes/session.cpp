#include "auth/user_store.hpp"
#include "config/store.hpp"
#include "redfish/error.hpp"
#include "redfish/routes/route_table.hpp"
#include "utils/log.hpp"
#include "web/handlers/json_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace tessery::redfish::routes {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::redfish::routes::session");
  return *logger;
}

constexpr std::string_view kSessionsPath = "/redfish/v1/SessionService/Sessions";

// A Redfish session is named by an id of its own: the token that authenticates it appears only
// in the creation's "X-Auth-Token" header, never in a path, a listing or a log line.
class RedfishSessions {
 public:
  struct Entry {
    std::string id;
    std::string token;
    std::string username;
  };

  void add(Entry entry) {
    std::lock_guard lock{mutex_};
    entries_.push_back(std::move(entry));
  }
  std::vector<Entry> snapshot() const {
    std::lock_guard lock{mutex_};
    return entries_;
  }
  std::optional<Entry> find(std::string_view id) const {
    std::lock_guard lock{mutex_};
    for (const auto& e : entries_)
      if (e.id == id) return e;
    return std::nullopt;
  }
  void remove(std::string_view id) {
    std::lock_guard lock{mutex_};
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // in the order of creation
};
using SessionsPtr = std::shared_ptr<RedfishSessions>;

// The ids of the live sessions; entries whose session ended (logout, expiry, a newer login) go.
asio::awaitable<std::vector<std::string>> live_sessions(StatePtr state, SessionsPtr sessions) {
  std::vector<std::string> live;
  for (auto& entry : sessions->snapshot()) {
    auto session = co_await state->sessions.get_valid_session(entry.token);
    if (session)
      live.push_back(std::move(entry.id));
    else
      sessions->remove(entry.id);
  }
  co_return live;
}

asio::awaitable<web::Response> redfish_get_session_service() {
  co_return json_answer(
      R"({"@odata.type":"#SessionService.v1_1_8.SessionService",)"
      R"("@odata.id":"/redfish/v1/SessionService",)"
      R"("@odata.context":"/redfish/v1/$metadata#SessionService.SessionService",)"
      R"("Id":"SessionService","Name":"Session Service","Description":"Session Service",)"
      R"("ServiceEnabled":true,"SessionTimeout":86400,)"
      R"("Sessions":{"@odata.id":"/redfish/v1/SessionService/Sessions"}})");
}

asio::awaitable<web::Response> redfish_list_sessions(StatePtr state, SessionsPtr sessions) {
  auto ids = co_await live_sessions(state, sessions);
  RedfishCollection c{"#SessionCollection.SessionCollection",
                      std::string{kSessionsPath},
                      "/redfish/v1/$metadata#SessionCollection.SessionCollection",
                      "Session Collection",
                      "Collection of Sessions",
                      {}};
  for (const auto& id : ids) c.members.push_back(fmt::format("{}/{}", kSessionsPath, id));
  co_return write_redfish_collection(c);
}

std::string session_path(std::string_view id) { return fmt::format("{}/{}", kSessionsPath, id); }

std::string session_body(std::string_view id, std::string_view username) {
  std::string out;
  utils::JsonWriter w{out};
  begin_resource(w, "#Session.v1_0_0.Session", session_path(id),
                 "/redfish/v1/$metadata#Session.Session");
  w.key("Id").value(id);
  w.key("Name").value(fmt::format("Session for {}", username));
  w.key("Description").value("Manager User Session");
  w.key("UserName").value(username);
  w.end_object();
  return out;
}

// The entry of a live session; an entry whose session ended is forgotten.
asio::awaitable<std::optional<RedfishSessions::Entry>> live_entry(StatePtr state,
                                                                  SessionsPtr sessions,
                                                                  std::string id) {
  auto entry = sessions->find(id);
  if (!entry) co_return std::nullopt;
  auto session = co_await state->sessions.get_valid_session(entry->token);
  if (!session) {
    sessions->remove(id);
    co_return std::nullopt;
  }
  co_return entry;
}

asio::awaitable<web::Response> redfish_get_session(StatePtr state, SessionsPtr sessions,
                                                   web::Request request) {
  auto id = param(request, "session_id");
  auto entry = co_await live_entry(state, sessions, std::move(id));
  if (!entry) co_return resource_not_found();
  co_return json_answer(session_body(entry->id, entry->username));
}

// {"UserName":..,"Password":..}, or the two strings as an array in that order.
std::expected<std::pair<std::string, std::string>, web::handlers::BodyRejected> read_credentials(
    const web::Request& request) {
  using web::handlers::BodyRejected;
  auto body = web::handlers::json_value_body(request);
  if (!body) return std::unexpected(body.error());
  if (body->is_array()) {
    if (body->size() != 2 || !(*body)[0].is_string() || !(*body)[1].is_string())
      return std::unexpected(BodyRejected{
          422,
          "Failed to deserialize the JSON body into the target type: expected an array of 2 "
          "strings"});
    return std::pair{(*body)[0].get<std::string>(), (*body)[1].get<std::string>()};
  }
  if (!body->is_object())
    return std::unexpected(BodyRejected{
        422, "Failed to deserialize the JSON body into the target type: expected an object"});
  auto username = web::handlers::required_string(*body, "UserName");
  if (!username) return std::unexpected(username.error());
  auto password = web::handlers::required_string(*body, "Password");
  if (!password) return std::unexpected(password.error());
  return std::pair{std::move(*username), std::move(*password)};
}

asio::awaitable<web::Response> redfish_create_session(StatePtr state, SessionsPtr sessions,
                                                      web::Request request) {
  auto credentials = read_credentials(request);
  if (!credentials) co_return credentials.error().response();
  auto [username, password] = std::move(*credentials);

  // Waits out this address's delay after failed attempts, as the web login does.
  auto admitting = state->login_guard->begin(request.remote_address, auth::Credential::user,
                                             request.client_gone);
  auto attempt = co_await std::move(admitting);
  if (!attempt && attempt.error() == auth::LoginGuard::Refusal::busy) co_return too_many_attempts();
  if (!attempt) co_return simple_error(503, "Base.1.18.ServiceUnavailable", "Request cancelled");
  auto user = co_await auth::verify_user_password(state->pool, std::move(username),
                                                  std::move(password), state->blocking);
  if (!user || !*user) {
    if (user) attempt->failed();
    co_return redfish_error_response(invalid_credentials_error(), 401);
  }
  attempt->succeeded();

  auto config = state->config->get_app_config();
  auto stamp = auth::password_stamp((*user)->password_hash);
  auto session = co_await state->login_sessions.start(
      (*user)->id, config->auth.single_user_allow_multiple_sessions, stamp);
  if (!session) co_return simple_error(500, "Base.1.18.GeneralError", session.error().message());
  auto id = auth::random_uuid_v4();
  if (!id) {
    co_await state->sessions.delete_session(session->id);
    co_return simple_error(500, "Base.1.18.GeneralError", id.error().message());
  }
  co_await live_sessions(state, sessions);  // forgets the entries of sessions that ended
  const auto& name = (*user)->username;
  sessions->add({*id, session->id, name});
  log().info("Redfish: Session created for user '{}'", name);

  auto response = web::Response::json(session_body(*id, name), 201);
  response.headers.emplace_back("X-Auth-Token", session->id);
  response.headers.emplace_back("Location", session_path(*id));
  co_return response;
}

asio::awaitable<web::Response> redfish_delete_session(StatePtr state, SessionsPtr sessions,
                                                      web::Request request) {
  auto id = param(request, "session_id");
  auto entry = co_await live_entry(state, sessions, id);
  if (!entry) co_return resource_not_found();
  auto deleted = co_await state->sessions.delete_session(entry->token);
  if (!deleted) {
    auto text = deleted.error().message();
    log().warn("Redfish: Session delete failed: {}", text);
    co_return simple_error(500, "Base.1.18.GeneralError", std::move(text));
  }
  sessions->remove(id);
  log().info("Redfish: Session {} deleted", id);
  co_return no_content();
}

}  // namespace

void add_session_routes(RouteTable& table, StatePtr state) {
  auto sessions = std::make_shared<RedfishSessions>();
  table.get("/v1/SessionService", [](web::Request) { return redfish_get_session_service(); });
  table.get("/v1/SessionService/Sessions",
            [state, sessions](web::Request) { return redfish_list_sessions(state, sessions); });
  // The collection's "Members" path creates a session as the collection itself does.
  for (auto path : {"/v1/SessionService/Sessions", "/v1/SessionService/Sessions/Members"})
    table.post(path, [state, sessions](web::Request r) {
      return redfish_create_session(state, sessions, std::move(r));
    });
  table.get("/v1/SessionService/Sessions/{session_id}", [state, sessions](web::Request r) {
    return redfish_get_session(state, sessions, std::move(r));
  });
  table.del("/v1/SessionService/Sessions/{session_id}", [state, sessions](web::Request r) {
    return redfish_delete_session(state, sessions, std::move(r));
  });
}

}  // namespace tessery::redfish::routes
