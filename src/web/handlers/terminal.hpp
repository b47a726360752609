#pragma once

#include "app_state.hpp"
#include "web/routes.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessery::web::handlers {

/// The web terminal: ttyd's page and assets through an HTTP proxy over its unix socket, and its
/// WebSocket through a bridge.
void register_terminal_routes(Routes& routes, std::shared_ptr<AppState> state);

/// The request text sent to ttyd for `method`, the captured `path` and the incoming request.
std::string terminal_request_text(std::string_view method, std::string_view path,
                                  const Request& request);
/// ttyd's raw answer turned into our response.
Result<Response> parse_terminal_answer(std::string_view raw);

}  // namespace tessery::web::handlers
