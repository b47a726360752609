#include "web/handlers/stream/mjpeg_stream.hpp"

#include "auth/session_store.hpp"
#include "utils/log.hpp"
#include "video/streamer/streamer_state.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace tessery::web::handlers {

using Piece = StreamingBody::Piece;

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::web::handlers::stream");
  return *logger;
}

Response error_503(std::string_view text) {
  nlohmann::ordered_json body;
  body["error"] = std::string{text};
  return Response::json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 503);
}

Piece part_of(const stream::FramePtr& frame, MjpegPartCache* cache) {
  if (cache) return cache->part_for(frame);
  return std::make_shared<const std::string>(build_mjpeg_part(frame->data()));
}

std::string client_id_from(const Request& request) {
  auto given = request.query_param("client_id");
  if (given && !given->empty() && given->size() <= 64) return std::move(*given);
  auto fresh = auth::random_uuid_v4();
  if (fresh) return std::move(*fresh);
  // The kernel gave no random bytes: still an id that no browser chose.
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("client-{}", counter.fetch_add(1));
}

}  // namespace

std::string build_mjpeg_part(std::span<const std::byte> jpeg) {
  std::string part;
  part.reserve(jpeg.size() + 128);
  part += "--frame\r\nContent-Type: image/jpeg\r\n";
  part += fmt::format("Content-Length: {}\r\n\r\n", jpeg.size());
  part.append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  part += "\r\n";
  return part;
}

bool is_sendable_mjpeg_frame(const stream::CapturedFrame& frame) {
  if (frame.format != video::PixelFormat::Mjpeg && frame.format != video::PixelFormat::Jpeg)
    return false;
  auto data = frame.data();
  if (data.size() < 125) return false;
  auto byte = [&](std::size_t i) { return std::to_integer<unsigned>(data[i]); };
  if (byte(0) != 0xFF || byte(1) != 0xD8) return false;
  unsigned a = byte(data.size() - 2), b = byte(data.size() - 1);
  return (a == 0xFF && b == 0xD9) || (a == 0xD9 && b == 0x00) || (a == 0x00 && b == 0x00);
}

Piece MjpegPartCache::part_for(const stream::FramePtr& frame) {
  auto last = last_.load();
  if (last && last->frame == frame) return last->part;
  auto entry = std::make_shared<const Entry>(
      Entry{frame, std::make_shared<const std::string>(build_mjpeg_part(frame->data()))});
  last_.store(entry);
  return entry->part;
}

MjpegClientStream::MjpegClientStream(std::shared_ptr<stream::MjpegStreamHandler> hub,
                                     std::shared_ptr<stream::MjpegClientGuard> guard,
                                     MjpegClientOptions options)
    : hub_(std::move(hub)),
      guard_(std::move(guard)),
      options_(std::move(options)),
      wakeups_(hub_->subscribe_frames()) {
  // A receive per frame: the wait state is made once. The stream is read on one loop and goes
  // with its connection's task.
  wakeups_.keep_wait_state();
}

Piece MjpegClientStream::take(bool only_new) {
  auto frame = hub_->current_mjpeg_frame();
  if (!frame || !is_sendable_mjpeg_frame(*frame)) return nullptr;
  if (only_new && last_sent_ == frame->sequence) return nullptr;
  last_sent_ = frame->sequence;
  return part_of(frame, options_.parts.get());
}

std::optional<Piece> MjpegClientStream::delivered(Piece part) {
  hub_->record_delivery(guard_->client_id());
  return part;
}

// The part is taken on the connection's own task, right when it can be written: no hand-over
// between tasks per frame, which is what many viewers of one frame would pay for most.
asio::awaitable<std::optional<Piece>> MjpegClientStream::next() {
  if (first_) {
    first_ = false;
    // Offline, the stored frame is of an earlier capture: not a picture of now.
    if (!hub_->online()) co_return std::nullopt;
    if (auto part = take(false)) co_return delivered(std::move(part));
  }
  while (true) {
    if (!hub_->online()) co_return std::nullopt;
    // Wake-ups that came while the last part was written are read at once; the newest frame
    // answers them all. No timer per wait: the hub's idle wake-ups stand for the time-outs.
    auto received = co_await wakeups_.recv();
    if (received && received->idle) {
      ++timeouts_;
      if (timeouts_ > options_.max_timeouts || !hub_->online()) co_return std::nullopt;
      if (auto part = take(false)) co_return delivered(std::move(part));  // keeps it alive
    } else if (received) {
      timeouts_ = 0;
      if (auto part = take(true)) co_return delivered(std::move(part));
    } else if (received.error().kind == utils::RecvError::Kind::lagged) {
      timeouts_ = 0;
      if (auto part = take(false)) co_return delivered(std::move(part));
    } else {
      co_return std::nullopt;  // every sender gone, or cancelled
    }
  }
}

asio::awaitable<Result<Response>> stream_mjpeg(std::shared_ptr<StreamControl> control,
                                               MjpegClientOptions options, Request request) {
  bool mjpeg = co_await control->mjpeg_mode_active();
  if (!mjpeg) co_return error_503("MJPEG mode not active. Current mode is WebRTC.");
  if (control->config_changing())
    co_return error_503("Video configuration is being changed. Please retry shortly.");

  auto state = co_await control->streamer_state();
  // While the device is away its recovery task opens it again once it is back: a viewer
  // starting capture meanwhile would only fail, and log it, once per viewer and try. Its stream
  // ends at once, as the hub is offline.
  const bool lost =
      state == video::StreamerState::DeviceLost || state == video::StreamerState::Recovering;
  if (!lost && !video::is_capturing_state(state) && !control->config_changing()) {
    auto started = co_await control->ensure_streamer_started();
    if (!started) {
      auto text = fmt::format("Failed to auto-start stream: {}", started.error().message());
      log().warn("{}", text);
      co_return error_503(text);
    }
  }

  auto hub = control->mjpeg_handler();
  if (!hub) co_return error_503("MJPEG stream not available");
  auto guard = hub->register_client(client_id_from(request));
  auto body = std::make_unique<MjpegClientStream>(hub, std::move(guard), std::move(options));

  auto response = Response::streaming(200, std::move(body));
  response.headers = {
      {"Content-Type", "multipart/x-mixed-replace; boundary=frame"},
      {"Cache-Control", "no-cache, no-store, must-revalidate"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
      {"Connection", "keep-alive"},
  };
  co_return response;
}

asio::awaitable<Result<Response>> get_snapshot(std::shared_ptr<StreamControl> control, Request) {
  auto hub = control->mjpeg_handler();
  // The hub keeps its last frame after capture has ended: only a running capture gives a frame
  // of now.
  auto state = co_await control->streamer_state();
  auto frame =
      hub && state == video::StreamerState::Streaming ? hub->current_mjpeg_frame() : nullptr;
  if (!frame) co_return Response::text(503, "No frame available");
  auto data = frame->data();
  Response response;
  response.status = 200;
  response.headers = {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-cache"}};
  response.body.assign(reinterpret_cast<const char*>(data.data()), data.size());
  co_return response;
}

}  // namespace tessery::web::handlers
