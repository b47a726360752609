#pragma once

#include "app_state.hpp"
#include "utils/blocking_pool.hpp"
#include "web/http.hpp"
#include "web/routes.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tessery::web::handlers {

/// The answer of the stream-mode endpoints.
struct ModeSwitchResponse {
  bool success = true;
  std::string mode;
  std::optional<std::string> transition_id;  // the key is left out when there is none
  bool switching = false;
  std::optional<std::string> message;
};

Response write_mode_response(const ModeSwitchResponse& answer);

/// GET /api/stream/status, /constraints, /mode and /codecs, POST /api/stream/mode. The codec
/// list reads the encoder registry on `blocking` (its first read runs the detection).
void register_stream_mode_routes(Routes& routes, std::shared_ptr<AppState> state,
                                 utils::BlockingPool* blocking);

}  // namespace tessery::web::handlers
