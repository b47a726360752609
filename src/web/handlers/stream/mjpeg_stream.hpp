#pragma once

#include "error.hpp"
#include "stream/mjpeg/mjpeg_handler.hpp"
#include "utils/asio.hpp"
#include "utils/broadcast.hpp"
#include "web/handlers/stream/stream_control.hpp"
#include "web/http.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tessery::web::handlers {

/// One multipart part: the "--frame" line, Content-Type and Content-Length lines, an empty line,
/// the JPEG and a line break.
std::string build_mjpeg_part(std::span<const std::byte> jpeg);

/// A complete JPEG of at least 125 bytes in a JPEG format: starts FF D8, ends FF D9 (or D9 00,
/// or 00 00, as some encoders pad).
bool is_sendable_mjpeg_frame(const stream::CapturedFrame& frame);

/// The part of the latest frame, built once and shared by every client stream that sends it.
class MjpegPartCache {
 public:
  StreamingBody::Piece part_for(const stream::FramePtr& frame);

 private:
  struct Entry {
    stream::FramePtr frame;
    StreamingBody::Piece part;
  };
  std::atomic<std::shared_ptr<const Entry>> last_;
};

struct MjpegClientOptions {
  /// The stream ends at the idle wake-up after this many in a row (the hub sends one every 5 s
  /// while no frame comes); each earlier one re-sends the current frame.
  unsigned max_timeouts = 6;
  /// Null: every client builds its own parts.
  std::shared_ptr<MjpegPartCache> parts;
};

/// One client's stream, read by the connection as it writes: each part is the latest sendable
/// frame, waited for on the hub's wake-ups; a time-out re-sends the current frame, and the stream
/// ends when the hub goes offline, after too many time-outs in a row, or when the hub's wake-ups
/// end. A slow connection skips frames: it never gets a queue of old ones. The stream holds the
/// client's guard, so dropping it (the connection went away) unregisters the client.
class MjpegClientStream final : public StreamingBody {
 public:
  /// Subscribes to the hub's wake-ups at once, so that no frame stored from now on is missed.
  MjpegClientStream(std::shared_ptr<stream::MjpegStreamHandler> hub,
                    std::shared_ptr<stream::MjpegClientGuard> guard, MjpegClientOptions options);
  asio::awaitable<std::optional<Piece>> next() override;
  /// Every viewer of the hub on one loop: a frame wakes that loop alone.
  std::optional<asio::any_io_executor> home(const asio::any_io_executor& current) override {
    loop_ = hub_->client_loop(current);
    return *loop_;
  }

 private:
  /// The current frame's part, if it may go out (and, with `only_new`, was not sent yet).
  Piece take(bool only_new);
  /// `part`, counted as delivered to the client.
  std::optional<Piece> delivered(Piece part);

  std::shared_ptr<stream::MjpegStreamHandler> hub_;
  std::shared_ptr<stream::MjpegClientGuard> guard_;
  MjpegClientOptions options_;
  utils::BroadcastReceiver<stream::MjpegStreamHandler::FrameWake> wakeups_;
  std::optional<std::uint64_t> last_sent_;
  unsigned timeouts_ = 0;
  bool first_ = true;
  std::shared_ptr<const asio::any_io_executor> loop_;
};

/// GET /api/stream and /api/stream/mjpeg: a 503 JSON error or the never-ending multipart stream.
asio::awaitable<Result<Response>> stream_mjpeg(std::shared_ptr<StreamControl> control,
                                               MjpegClientOptions options, Request request);

/// GET /api/snapshot: the latest JPEG while capture runs, else 503 "No frame available".
asio::awaitable<Result<Response>> get_snapshot(std::shared_ptr<StreamControl> control,
                                               Request request);

}  // namespace tessery::web::handlers
