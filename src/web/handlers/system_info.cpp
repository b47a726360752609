#include "web/handlers/system_info.hpp"

#include "config/store.hpp"
#include "diagnostics/system_info.hpp"
#include "hid/serial_ports.hpp"

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;

asio::awaitable<Result<Response>> get_system_info(StatePtr state, utils::BlockingPool* blocking,
                                                  std::shared_ptr<diagnostics::CpuSampler> cpu) {
  auto config = state->config->get_app_config();
  // The udev walk may open serial8250 ports: off the request's thread.
  auto job = blocking->run([] { return hid::list_serial_ports(); });
  auto ports = co_await std::move(job);
  co_return Response::json(diagnostics::system_info_json(*config, {}, *cpu, ports));
}

}  // namespace

void register_system_info_routes(Routes& routes, std::shared_ptr<AppState> state,
                                 utils::BlockingPool* blocking) {
  auto cpu = std::make_shared<diagnostics::CpuSampler>();
  routes.get("/api/info",
             [state, blocking, cpu](Request) { return get_system_info(state, blocking, cpu); });
}

}  // namespace tessery::web::handlers
