/*
 * Serves a health probe that needs no application state, and a restart request that is only passed
 * on through the state's shutdown channel.
 */
#include "web/handlers/system.hpp"

#include "utils/json_writer.hpp"
#include "utils/log.hpp"
#include "version.hpp"
#include "web/handlers/json_body.hpp"

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;

asio::awaitable<Result<Response>> health_check() {
  // The writer appends to this string, so it must outlive the writer and is moved out only after
  // end_object().
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("status").value("ok").key("version").value(kVersion).end_object();
  co_return Response::json(std::move(out));
}

// Answers at once; the main task runs the ordered shutdown and re-executes the binary.
asio::awaitable<Result<Response>> restart_system(StatePtr state) {
  static auto log = utils::get_logger("tessery::web::handlers::account");
  log->info("System restart requested via API");
  // Sending only posts the request, so the handler goes on to return its answer.
  state->shutdown.send(ShutdownRequest{ShutdownRestart{}});
  co_return api_response(true, std::string{"Restarting..."});
}

}  // namespace

void register_system_routes(Routes& routes, std::shared_ptr<AppState> state) {
  routes.get("/api/health", [](Request) { return health_check(); });
  routes.post("/api/system/restart", [state](Request) { return restart_system(state); });
}

}  // namespace tessery::web::handlers
