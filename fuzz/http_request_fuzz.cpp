// What a client sends on one HTTP connection: Beast's parser as the server sets it up, the router
// and its layers (authentication, CORS, HEAD, 405, body limit, path parameters), the JSON body
// readers, a streamed multipart body and the WebSocket upgrade to the event socket.
// "@SESSION@" in the input stands for the id of a valid login session.
#include "socket_pair.hpp"

#include "auth/session_store.hpp"
#include "event_bus.hpp"
#include "msd/multipart.hpp"
#include "web/event_websocket.hpp"
#include "web/handlers/json_body.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace tessery;
namespace handlers = tessery::web::handlers;

namespace {

// Each reader gives either a value or a rejection that carries its own response, so the first
// failure is the answer. A username of 63 characters reports success, one of 64 does not.
asio::awaitable<Result<web::Response>> login(web::Request r) {
  auto body = handlers::json_object_body(r);
  if (!body) co_return body.error().response();
  auto user = handlers::required_string(*body, "username");
  if (!user) co_return user.error().response();
  auto password = handlers::required_string(*body, "password");
  if (!password) co_return password.error().response();
  co_return handlers::api_response(handlers::count_chars(*user) < 64, std::nullopt);
}

// Unlike login, this reads any JSON value, so the object check has to come before the field
// readers. An array, for instance, gets the "not an object" answer.
asio::awaitable<Result<web::Response>> patch_section(web::Request r) {
  auto body = handlers::json_value_body(r);
  if (!body) co_return body.error().response();
  if (!body->is_object()) co_return handlers::api_response(false, "not an object");
  auto port = handlers::optional_u32(*body, "port");
  if (!port) co_return port.error().response();
  auto enabled = handlers::optional_bool(*body, "enabled");
  if (!enabled) co_return enabled.error().response();
  auto name = handlers::optional_string(*body, "name");
  if (!name) co_return name.error().response();
  co_return handlers::api_response(true, std::string{r.param("section").value_or("")});
}

// Joins the results of the path, query, cookie and header readers into the answer, with an empty
// string for each value that is absent.
asio::awaitable<Result<web::Response>> inspect(web::Request r) {
  std::string out{r.param("path").value_or("")};
  out += r.query_param("q").value_or("");
  out += r.cookie("tessery_session").value_or("");
  for (auto value : r.header_values("accept")) out += value;
  out += r.has_json_content_type() ? "j" : "";
  co_return web::Response::text(200, std::move(out));
}

asio::awaitable<Result<web::Response>> upload(web::Request r) {
  auto content_type = r.header("content-type");
  auto boundary = content_type ? msd::MultipartParser::boundary_of(*content_type) : std::nullopt;
  if (!boundary) co_return web::Response::text(400, "not multipart");
  msd::MultipartParser parser{*boundary};
  // The total and the parser live in the coroutine frame, so the reference captured by on_data
  // stays valid across the co_await below. Part data is counted, not kept.
  std::size_t total = 0;
  msd::MultipartParser::Handler handler;
  handler.on_part = [](const msd::PartHeaders&) { return true; };
  handler.on_data = [&](std::string_view data) {
    total += data.size();
    return true;
  };
  handler.on_part_end = [] { return true; };
  std::string piece(4096, '\0');
  // Ends at the parser's finish or when the body runs out (a read of 0). Pieces are at most 4096
  // bytes, so a 10000-byte body takes at least three reads. A read failure is returned as an
  // error, a parse failure as a 400.
  while (!parser.finished()) {
    auto got = co_await r.body_stream.read_some(std::span<char>{piece.data(), piece.size()});
    if (!got) co_return fail(got.error());
    if (*got == 0) break;
    if (auto error = parser.feed(std::string_view{piece.data(), *got}, handler))
      co_return web::Response::text(400, *error);
  }
  co_return web::Response::json("{\"length\":" + std::to_string(total) + "}");
}

struct Fixture {
  asio::io_context io;
  auth::SessionStore sessions{3600};
  std::shared_ptr<auth::RevokedSessions> revoked = std::make_shared<auth::RevokedSessions>();
  std::shared_ptr<const EventBus> bus = std::make_shared<const EventBus>();
  std::shared_ptr<const web::Router> router;
  std::string session_id;

  // Creates the login before any input runs. The completion handler stores the id during io.run(),
  // so session_id is set when the constructor returns, and restart() lets the same context serve
  // the inputs.
  Fixture() {
    asio::co_spawn(io, sessions.create_auth_session("admin"),
                   [this](std::exception_ptr e, Result<auth::Session> session) {
                     if (e || !session) std::abort();
                     session_id = session->id;
                   });
    io.run();
    io.restart();
    web::Routes routes;
    routes.get("/api/health", [](web::Request) -> asio::awaitable<Result<web::Response>> {
      co_return web::Response::json(R"({"status":"ok"})");
    });
    routes.post("/api/auth/login", login);
    routes.patch("/api/config/{section}", patch_section);
    routes.get("/api/msd/drive/files/{*path}", inspect);
    // Stream mode leaves the body unread for the handler, which pulls it through body_stream; the
    // JSON routes read theirs from the request.
    routes.post("/api/msd/images", upload, {.body = web::BodyMode::stream});
    web::register_event_websocket(routes, {.bus = bus});
    // The routes are moved into the router, so all of them must be registered before this point.
    router = web::Router::build(std::move(routes),
                                {.auth = {sessions, revoked, [] { return true; }}});
  }
};

// The input is a by-value parameter, so the buffer being written stays alive while the coroutine
// is suspended.
asio::awaitable<void> client(asio::ip::tcp::socket socket, std::string input) {
  // A refused request ends the connection early: the rest of the input is not written then.
  (void)co_await asio::async_write(socket, asio::buffer(input), utils::use_tuple);
  boost::system::error_code ec;
  // Closing only the sending side shows the server an end of input, so a truncated request does
  // not leave it waiting for more, while the answer can still be read.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // The read has no length condition and runs until end of file or an error, so the server is not
  // held up by an unread answer.
  std::string answer;
  (void)co_await asio::async_read(socket, asio::dynamic_buffer(answer), utils::use_tuple);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and then reused: router, session store and login carry over from one
  // input to the next.
  static Fixture* fixture = new Fixture;
  std::string input{reinterpret_cast<const char*>(data), size};
  // Puts the real id in place of each 9-character marker, as the id is made at run time and a
  // stored input could not contain it. This lets inputs get past the authentication layer.
  for (auto at = input.find("@SESSION@"); at != std::string::npos; at = input.find("@SESSION@"))
    input.replace(at, 9, fixture->session_id);

  auto [server, peer] = fuzz::socket_pair(fixture->io);
  // Exceptions from either side are passed on through io.run() and stop the fuzzer instead of
  // being lost.
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(fixture->io, web::serve_http_connection(std::move(server), fixture->router),
                 rethrow);
  asio::co_spawn(fixture->io, client(std::move(peer), std::move(input)), rethrow);
  // Returns once the server and client coroutines have both finished and nothing is pending, so no
  // connection is carried into the next input.
  fixture->io.run();
  fixture->io.restart();
  return 0;
}
