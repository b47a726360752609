#include "video/stream_manager/stream_manager.hpp"

#include "utils/log.hpp"

#include <mutex>

namespace tessery::video {
namespace {

utils::Logger& log() {
  static auto l = utils::get_logger("tessery::video::stream_manager");
  return *l;
}

// The codec WebRTC sessions start with; the WebRTC streamer will report its own.
constexpr std::string_view kDefaultWebRtcCodec = "h264";

}  // namespace

std::shared_ptr<VideoStreamManager> VideoStreamManager::create(
    std::shared_ptr<VideoStreamer> streamer) {
  return std::shared_ptr<VideoStreamManager>(new VideoStreamManager(std::move(streamer)));
}

config::StreamMode VideoStreamManager::mode() const {
  std::shared_lock lock(mutex_);
  return mode_;
}

void VideoStreamManager::set_mode(config::StreamMode mode) {
  std::unique_lock lock(mutex_);
  mode_ = mode;
}

void VideoStreamManager::set_event_bus(std::shared_ptr<EventBus> bus) {
  std::unique_lock lock(mutex_);
  events_ = std::move(bus);
}

std::string VideoStreamManager::current_stream_mode_name(config::StreamMode mode) const {
  return mode == config::StreamMode::mjpeg ? "mjpeg" : std::string(kDefaultWebRtcCodec);
}

std::string_view stream_mode_log_name(config::StreamMode mode) {
  return mode == config::StreamMode::mjpeg ? "Mjpeg" : "WebRTC";
}

asio::awaitable<void> init_stream_manager(std::shared_ptr<VideoStreamManager> manager,
                                          config::StreamMode mode) {
  log().info("Initializing video stream manager with mode: {}", stream_mode_log_name(mode));
  manager->set_mode(mode);
  const auto& streamer = manager->streamer();
  if (streamer->state() != StreamerState::Uninitialized) co_return;
  auto init = co_await init_video_streamer(streamer);
  if (init) co_return;
  if (mode == config::StreamMode::mjpeg)
    log().warn("Failed to auto-initialize MJPEG streamer: {}", init.error().message());
  else
    log().warn("Failed to auto-initialize video capture for WebRTC: {}", init.error().message());
}

asio::awaitable<Result<>> ensure_streamer_started(std::shared_ptr<VideoStreamManager> manager) {
  const auto& streamer = manager->streamer();
  if (manager->mode() == config::StreamMode::mjpeg) {
    auto started = co_await start_video_streaming(streamer);
    co_return started;
  }
  if (streamer->state() == StreamerState::Uninitialized) {
    auto init = co_await init_video_streamer(streamer);
    if (!init) co_return fail(init.error());
  }
  co_return Result<>{};
}

asio::awaitable<StreamerStats> get_streamer_stats(std::shared_ptr<VideoStreamManager> manager) {
  co_return manager->streamer()->get_streamer_stats();
}

asio::awaitable<DeviceInfo::Video> collect_video_info(std::shared_ptr<VideoStreamManager> manager) {
  auto stats = co_await get_streamer_stats(manager);
  const auto& streamer = manager->streamer();
  auto state = streamer->state();
  auto device = streamer->current_device();
  DeviceInfo::Video video;
  video.available = state != StreamerState::Uninitialized;
  if (device) video.device = device->path;
  if (stats.format) video.format = std::string(pixel_format_name(*stats.format));
  if (stats.resolution)
    video.resolution = std::pair{stats.resolution->width, stats.resolution->height};
  video.fps = stats.target_fps;
  video.online = state == StreamerState::Streaming;
  video.stream_mode = manager->current_stream_mode_name(manager->mode());
  video.config_changing = streamer->config_changing();
  if (state == StreamerState::Error)
    video.error = "Video stream error";
  else if (state >= StreamerState::NoSignal && state <= StreamerState::UvcCaptureStall)
    video.error = "No video signal";
  co_return video;
}

}  // namespace tessery::video
