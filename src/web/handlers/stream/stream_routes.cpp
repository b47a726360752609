/*
 * Connects the stream URLs to their handlers and holds the two that start and stop the streamer.
 * Each handler gets its own shared_ptr to the control, which keeps it alive while a request runs.
 */
#include "web/handlers/stream/stream_routes.hpp"

#include "web/handlers/json_body.hpp"
#include "web/handlers/stream/mjpeg_stream.hpp"

namespace tessery::web::handlers {
namespace {

// Passes the control's error on unchanged; success is reported only after the awaited start has
// returned.
asio::awaitable<Result<Response>> start_stream(std::shared_ptr<StreamControl> control, Request) {
  auto started = co_await control->ensure_streamer_started();
  if (!started) co_return fail(std::move(started.error()));
  co_return api_response(true, "Streaming started");
}

asio::awaitable<Result<Response>> stop_stream(std::shared_ptr<StreamControl> control, Request) {
  auto stopped = co_await control->stop_streamer();
  if (!stopped) co_return fail(std::move(stopped.error()));
  co_return api_response(true, "Streaming stopped");
}

}  // namespace

// Both stream paths use copies of one lambda. Copying the options copies the pointer to the part
// cache, so the two paths share it as well.
void register_stream_routes(Routes& routes, std::shared_ptr<StreamControl> control) {
  // One part cache for every client: a frame's part is built once, however many watch.
  MjpegClientOptions options{.parts = std::make_shared<MjpegPartCache>()};
  auto stream = [control, options](Request r) {
    return stream_mjpeg(control, options, std::move(r));
  };
  routes.get("/api/stream", stream);
  routes.get("/api/stream/mjpeg", stream);
  routes.get("/api/snapshot", [control](Request r) { return get_snapshot(control, std::move(r)); });
  routes.post("/api/stream/start",
              [control](Request r) { return start_stream(control, std::move(r)); });
  routes.post("/api/stream/stop",
              [control](Request r) { return stop_stream(control, std::move(r)); });
}

}  // namespace tessery::web::handlers
