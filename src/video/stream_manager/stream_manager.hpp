#pragma once

#include "config/sections.hpp"
#include "error.hpp"
#include "event_bus.hpp"
#include "system_event.hpp"
#include "utils/asio.hpp"
#include "video/streamer/video_streamer.hpp"

#include <memory>
#include <shared_mutex>
#include <string>

namespace tessery::video {

/// Owns the stream mode and reaches the MJPEG streamer for the routes and the snapshot. Until the
/// WebRTC side exists there is no mode switch, and WebRTC mode only keeps capture initialised.
class VideoStreamManager {
 public:
  static std::shared_ptr<VideoStreamManager> create(std::shared_ptr<VideoStreamer> streamer);

  const std::shared_ptr<VideoStreamer>& streamer() const { return streamer_; }
  config::StreamMode mode() const;
  void set_mode(config::StreamMode mode);
  void set_event_bus(std::shared_ptr<EventBus> bus);
  /// "mjpeg", or in WebRTC mode the name of the WebRTC codec.
  std::string current_stream_mode_name(config::StreamMode mode) const;

 private:
  explicit VideoStreamManager(std::shared_ptr<VideoStreamer> streamer)
      : streamer_(std::move(streamer)) {}

  const std::shared_ptr<VideoStreamer> streamer_;
  mutable std::shared_mutex mutex_;
  config::StreamMode mode_ = config::StreamMode::mjpeg;
  std::shared_ptr<EventBus> events_;
};

/// "WebRTC" or "Mjpeg", the form log lines use.
std::string_view stream_mode_log_name(config::StreamMode mode);

/// Start-up: stores the mode and initialises an uninitialised streamer; never fails (a failure
/// is logged and start-up goes on).
asio::awaitable<void> init_stream_manager(std::shared_ptr<VideoStreamManager> manager,
                                          config::StreamMode mode);
/// MJPEG mode: starts the streamer. WebRTC mode: only initialises capture.
asio::awaitable<Result<>> ensure_streamer_started(std::shared_ptr<VideoStreamManager> manager);
/// The status snapshot of the active stream.
asio::awaitable<StreamerStats> get_streamer_stats(std::shared_ptr<VideoStreamManager> manager);
/// The "video" member of the device-info snapshot. Cannot fail.
asio::awaitable<DeviceInfo::Video> collect_video_info(std::shared_ptr<VideoStreamManager> manager);

}  // namespace tessery::video
