#pragma once

#include "error.hpp"
#include "stream/mjpeg/mjpeg_handler.hpp"
#include "utils/asio.hpp"
#include "video/streamer/streamer_state.hpp"

#include <memory>

namespace tessery::web::handlers {

/// What the stream routes need of the streamer and the stream manager. The application wires it
/// over the real services; tests give a fake.
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  /// The stream manager's mode is MJPEG.
  virtual asio::awaitable<bool> mjpeg_mode_active() = 0;
  /// A capture configuration is being applied.
  virtual bool config_changing() const = 0;
  virtual asio::awaitable<video::StreamerState> streamer_state() = 0;
  /// Makes sure the active mode's video path runs.
  virtual asio::awaitable<Result<>> ensure_streamer_started() = 0;
  virtual asio::awaitable<Result<>> stop_streamer() = 0;
  virtual std::shared_ptr<stream::MjpegStreamHandler> mjpeg_handler() const = 0;
};

}  // namespace tessery::web::handlers
