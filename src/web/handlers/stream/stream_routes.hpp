#pragma once

#include "web/handlers/stream/stream_control.hpp"
#include "web/routes.hpp"

#include <memory>

namespace tessery::web::handlers {

/// GET /api/stream, /api/stream/mjpeg and /api/snapshot, POST /api/stream/start and
/// /api/stream/stop. Handlers touch `control` only when they run.
void register_stream_routes(Routes& routes, std::shared_ptr<StreamControl> control);

}  // namespace tessery::web::handlers
