#include "web/handlers/hid_api.hpp"

#include "hid/api.hpp"
#include "hid/controller.hpp"
#include "hid/websocket.hpp"
#include "otg/self_check.hpp"
#include "otg/service.hpp"
#include "utils/throttle.hpp"
#include "web/handlers/json_body.hpp"

#include <chrono>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;

Result<std::shared_ptr<hid::HidController>> controller_of(const AppState& state) {
  if (!state.hid) return fail(AppError::service_unavailable("HID controller not started"));
  return state.hid;
}

asio::awaitable<Result<Response>> get_hid_status(StatePtr state) {
  auto controller = controller_of(*state);
  if (!controller) co_return fail(controller.error());
  auto runtime = co_await (*controller)->runtime_state();
  co_return Response::json(hid::hid_status_json(runtime));
}

asio::awaitable<Result<Response>> reset_hid(StatePtr state) {
  auto controller = controller_of(*state);
  if (!controller) co_return fail(controller.error());
  auto reset = co_await (*controller)->reset();
  if (!reset) co_return fail(reset.error());
  co_return api_response(true, std::string{hid::kHidResetMessage});
}

asio::awaitable<std::string> self_check_on(utils::BlockingPool& blocking,
                                           tessery::config::HidConfig hid, otg::OtgRoots roots) {
  return blocking.run([hid = std::move(hid), roots = std::move(roots)] {
    return otg::run_otg_self_check(hid, roots).to_json();
  });
}

asio::awaitable<Result<Response>> otg_self_check(StatePtr state, utils::BlockingPool* blocking) {
  auto roots = state->otg ? state->otg->roots() : otg::OtgRoots{};
  auto hid = state->config->get_app_config()->hid;
  auto report = co_await self_check_on(*blocking, std::move(hid), std::move(roots));
  co_return Response::json(std::move(report));
}

asio::awaitable<Result<void>> send_byte(WebSocket& socket, std::uint8_t byte) {
  std::byte frame[1] = {std::byte{byte}};
  auto sent = co_await socket.write_binary(frame);
  co_return sent;
}

}  // namespace

asio::awaitable<void> run_hid_websocket(WebSocket socket,
                                        std::shared_ptr<hid::HidController> controller,
                                        std::shared_ptr<utils::LogThrottler> throttle) {
  hid::HidWebSocketSession session{std::move(controller), std::move(throttle)};
  auto status = session.open();
  auto opened = co_await send_byte(socket, status);
  if (!opened) {
    session.initial_status_failed();
    co_await session.finish();
    co_return;
  }
  while (true) {
    auto message = co_await socket.read();
    if (!message) {
      session.on_error(message.error().message());
      break;
    }
    if (!*message) {
      session.on_close();
      break;
    }
    std::optional<std::uint8_t> answer;
    if ((*message)->text) {
      answer = session.on_text((*message)->data.size());
    } else {
      const auto& data = (*message)->data;
      std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(data.data()),
                                          data.size()};
      answer = co_await session.on_binary(bytes);
    }
    if (!answer) continue;
    auto sent = co_await send_byte(socket, *answer);
    if (!sent) {
      session.on_error(sent.error().message());
      break;
    }
  }
  co_await session.finish();
}

void register_hid_routes(Routes& routes, std::shared_ptr<AppState> state,
                         utils::BlockingPool* blocking) {
  // Shared by every HID socket, so a flood of bad frames logs once per second in all.
  auto throttle = std::make_shared<utils::LogThrottler>(std::chrono::seconds{1});
  routes.get("/api/hid/status", [state](Request) { return get_hid_status(state); });
  routes.post("/api/hid/reset", [state](Request) { return reset_hid(state); });
  routes.get("/api/hid/otg/self-check",
             [state, blocking](Request) { return otg_self_check(state, blocking); });
  routes.websocket("/api/ws/hid", [state, throttle](Request) -> asio::awaitable<Result<Response>> {
    // Not a coroutine: the services are copied into the upgrade handler.
    return [](StatePtr s, std::shared_ptr<utils::LogThrottler> t)
               -> asio::awaitable<Result<Response>> {
      auto controller = controller_of(*s);
      if (!controller) co_return fail(controller.error());
      co_return Response::websocket([c = *controller, t](WebSocket socket) {
        return run_hid_websocket(std::move(socket), c, t);
      });
    }(state, throttle);
  });
}

}  // namespace tessery::web::handlers
