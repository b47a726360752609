#pragma once

#include "error.hpp"
#include "stream/mjpeg/mjpeg_handler.hpp"
#include "utils/asio.hpp"
#include "utils/channel.hpp"
#include "web/handlers/stream/stream_control.hpp"
#include "web/http.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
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
  /// How long a client stream waits for a wake-up before it re-sends the current frame.
  std::chrono::steady_clock::duration wake_timeout = std::chrono::seconds(5);
  /// The stream ends at the wait after this many time-outs in a row.
  unsigned max_timeouts = 6;
  /// Null: every client builds its own parts.
  std::shared_ptr<MjpegPartCache> parts;
};

/// The producer of one client's stream: sends the latest sendable frame's part on every
/// wake-up, re-sends it on a time-out and ends when the hub goes offline, after too many
/// time-outs in a row, or when the body is gone. A slow body makes it skip frames.
asio::awaitable<void> run_mjpeg_client_stream(std::shared_ptr<stream::MjpegStreamHandler> hub,
                                              std::shared_ptr<stream::MjpegClientGuard> guard,
                                              utils::ChannelSender<StreamingBody::Piece> parts,
                                              MjpegClientOptions options);

/// GET /api/stream and /api/stream/mjpeg: a 503 JSON error or the never-ending multipart stream.
asio::awaitable<Result<Response>> stream_mjpeg(std::shared_ptr<StreamControl> control,
                                               MjpegClientOptions options, Request request);

/// GET /api/snapshot: the latest JPEG, or 503 "No frame available".
asio::awaitable<Result<Response>> get_snapshot(std::shared_ptr<StreamControl> control,
                                               Request request);

}  // namespace tessery::web::handlers
