// Test-only server: the real router, layers and listeners with a few stand-in routes, so that
// curl and WebSocket clients can drive them end to end. Not part of tessery.
#include "auth/session_store.hpp"
#include "event_bus.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/log.hpp"
#include "utils/watch.hpp"
#include "web/event_websocket.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"
#include "web/static_files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace tessery;

namespace {

struct Options {
  config::WebConfig web;
  std::string data_dir = ".";
  std::uint32_t session_timeout = 3600;
  bool single_session = true;
  bool initialized = true;
  unsigned threads = 1;
  std::size_t queue_capacity = 256;
  std::string log_level = "info";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--address") o.web.bind_addresses.push_back(next());
    else if (a == "--http-port") o.web.http_port = static_cast<std::uint16_t>(std::stoi(next()));
    else if (a == "--https-port") o.web.https_port = static_cast<std::uint16_t>(std::stoi(next()));
    else if (a == "--enable-https") o.web.https_enabled = true;
    else if (a == "--ssl-cert") o.web.ssl_cert_path = next();
    else if (a == "--ssl-key") o.web.ssl_key_path = next();
    else if (a == "--data-dir") o.data_dir = next();
    else if (a == "--session-timeout") o.session_timeout = static_cast<std::uint32_t>(std::stoul(next()));
    else if (a == "--multiple-sessions") o.single_session = false;
    else if (a == "--not-initialized") o.initialized = false;
    else if (a == "--threads") o.threads = static_cast<unsigned>(std::stoul(next()));
    else if (a == "--queue-capacity") o.queue_capacity = std::stoul(next());
    else if (a == "--log-level") o.log_level = next();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

asio::awaitable<Result<web::Response>> login(auth::LoginSessions logins, bool single, web::Request r) {
  auto user = r.query_param("user").value_or("test-user");
  auto session = co_await logins.start(user, !single);
  if (!session) co_return fail(session.error());
  auto response = web::Response::json(fmt::format(R"({{"success":true,"session_id":"{}"}})", session->id));
  response.set_header("set-cookie", fmt::format("tessery_session={}; Path=/; HttpOnly; SameSite=Lax", session->id));
  co_return response;
}

asio::awaitable<Result<web::Response>> logout(auth::SessionStore sessions, web::Request r) {
  if (r.session) (void)co_await sessions.delete_session(r.session->id);
  co_return web::Response::json(R"({"success":true,"message":"Logged out"})");
}

asio::awaitable<Result<web::Response>> publish(std::shared_ptr<const EventBus> bus, web::Request r) {
  auto count = std::stoul(r.query_param("count").value_or("1"));
  auto kind = r.query_param("kind").value_or("recovered");
  // One burst without yielding, so a forwarder cannot keep up with the bus.
  for (unsigned long i = 0; i < count; ++i) {
    if (kind == "recovered") bus->publish(StreamRecovered{fmt::format("/dev/video{}", i)});
    else if (kind == "ice") bus->publish(WebrtcIceComplete{fmt::format("s{}", i)});
    else bus->publish(StreamReconnecting{"/dev/video0", static_cast<std::uint32_t>(i)});
  }
  co_return web::Response::json(R"({"success":true})");
}

asio::awaitable<Result<web::Response>> waiting_receives(std::shared_ptr<const EventBus> bus) {
  co_return web::Response::json(fmt::format(R"({{"waiting":{}}})", bus->waiting_receives()));
}

asio::awaitable<Result<web::Response>> echo_length(web::Request r) {
  if (r.session && r.param("section"))
    co_return web::Response::json(fmt::format(R"({{"section":"{}","length":{},"user":"{}"}})",
                                              *r.param("section"), r.body.size(), r.session->user_id));
  co_return web::Response::json(fmt::format(R"({{"length":{}}})", r.body.size()));
}

asio::awaitable<Result<web::Response>> count_stream(web::Request r) {
  std::vector<char> chunk(64 * 1024);
  std::uint64_t total = 0;
  while (true) {
    auto n = co_await r.body_stream.read_some(chunk);
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    total += *n;
  }
  co_return web::Response::json(fmt::format(R"({{"length":{}}})", total));
}

asio::awaitable<Result<web::Response>> fails(web::Request) {
  co_return fail(AppError::bad_request("quote \" backslash \\ line\nbreak"));
}

asio::awaitable<Result<web::Response>> check(web::Request) {
  co_return web::Response::json(R"({"success":true,"message":null})");
}

asio::awaitable<Result<web::Response>> param_echo(web::Request r) {
  std::string out = "{";
  for (const auto& [k, v] : r.params) out += fmt::format("\"{}\":\"{}\",", k, v);
  out += fmt::format("\"path\":\"{}\",\"target\":\"{}\"}}", r.path, r.target);
  co_return web::Response::json(std::move(out));
}

web::Routes test_routes(const Options& o, auth::SessionStore sessions, auth::LoginSessions logins,
                        std::shared_ptr<const EventBus> bus, utils::BlockingPool& blocking) {
  web::Routes routes;
  bool single = o.single_session;
  // Stand-ins for the handlers of later areas, on their real paths.
  routes.get("/api/health", [](web::Request) -> asio::awaitable<Result<web::Response>> {
    co_return web::Response::json(R"({"status":"ok"})");
  });
  routes.post("/api/auth/login", [logins, single](web::Request r) { return login(logins, single, std::move(r)); });
  routes.post("/api/auth/logout", [sessions](web::Request r) { return logout(sessions, std::move(r)); });
  routes.get("/api/auth/check", check);
  routes.get("/api/devices", check);
  routes.get("/api/config", check);
  routes.patch("/api/config/{section}", echo_length);
  routes.get("/api/config/{section}", param_echo);
  routes.get("/api/extensions/{id}", param_echo);
  routes.get("/api/extensions/{id}/logs", param_echo);
  routes.patch("/api/extensions/ttyd/config", param_echo);
  routes.get("/api/msd/drive/files/{*path}", param_echo);
  routes.post("/api/msd/images", count_stream, {.body = web::BodyMode::stream});
  routes.post("/api/test/publish", [bus](web::Request r) { return publish(bus, std::move(r)); });
  routes.get("/api/test/fail", fails);
  routes.get("/api/test/waiting-receives", [bus](web::Request) { return waiting_receives(bus); });
  web::register_event_websocket(routes, {.bus = bus, .send_device_info_snapshot = {},
                                         .queue_capacity = o.queue_capacity});
  web::register_frontend_routes(routes, blocking);
  return routes;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse(argc, argv);
  auto filter = utils::LogFilter::parse(fmt::format("{}", options.log_level));
  utils::init_logging(filter ? *filter : utils::LogFilter{});

  asio::io_context io;
  utils::BlockingPool blocking;
  auth::SessionStore sessions{options.session_timeout};
  auto revoked = std::make_shared<auth::RevokedSessions>();
  auth::LoginSessions logins{sessions, revoked};
  auto bus = std::make_shared<const EventBus>();
  bool initialized = options.initialized;
  auto router = web::Router::build(test_routes(options, sessions, logins, bus, blocking),
                                   {.auth = {sessions, revoked, [initialized] { return initialized; }}});

  utils::WatchSender<bool> stop{false};
  asio::signal_set signals{io, SIGINT, SIGTERM};
  signals.async_wait([&](auto, int) { stop.send_replace(true); });
  int status = 0;
  asio::co_spawn(io, web::run_web_server(io.get_executor(), options.web, options.data_dir, router,
                                         stop.subscribe(), blocking),
                 [&](std::exception_ptr e, std::expected<void, std::string> result) {
                   if (e) status = 3;
                   else if (!result) {
                     std::fprintf(stderr, "Error: %s\n", result.error().c_str());
                     status = 1;
                   }
                   signals.cancel();
                 });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < options.threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  blocking.shutdown();
  std::fflush(stdout);
  return status;
}
