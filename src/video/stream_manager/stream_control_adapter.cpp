/*
 * Lets the stream routes query and steer video through an interface, by passing calls on to the
 * stream manager and its streamer. The adapter keeps no state besides its shared reference to the
 * manager, so mode and streamer state are read afresh on each call.
 */
#include "video/stream_manager/stream_control_adapter.hpp"

namespace tessery::video {
namespace {

class ManagerStreamControl final : public web::handlers::StreamControl {
 public:
  explicit ManagerStreamControl(std::shared_ptr<VideoStreamManager> manager)
      : manager_(std::move(manager)) {}

  asio::awaitable<bool> mjpeg_mode_active() override {
    co_return manager_->mode() == config::StreamMode::mjpeg;
  }
  bool config_changing() const override { return manager_->streamer()->config_changing(); }
  asio::awaitable<StreamerState> streamer_state() override {
    co_return manager_->streamer()->state();
  }
  asio::awaitable<Result<>> ensure_streamer_started() override {
    // Qualified because the member's own name hides the free function; its awaitable is returned
    // as it is, not awaited here.
    return video::ensure_streamer_started(manager_);
  }
  asio::awaitable<Result<>> stop_streamer() override {
    // In WebRTC mode the sessions hold the capture through the shared pipeline: they end first.
    if (manager_->mode() == config::StreamMode::webrtc && manager_->webrtc())
      co_await manager_->webrtc()->close_all_and_release();
    // Runs in both modes, since the streamer may hold capture of its own.
    auto stopped = co_await stop_video_streaming(manager_->streamer());
    co_return stopped;
  }
  std::shared_ptr<stream::MjpegStreamHandler> mjpeg_handler() const override {
    return manager_->streamer()->mjpeg_handler();
  }

 private:
  std::shared_ptr<VideoStreamManager> manager_;
};

}  // namespace

std::shared_ptr<web::handlers::StreamControl> make_stream_control(
    std::shared_ptr<VideoStreamManager> manager) {
  return std::make_shared<ManagerStreamControl>(std::move(manager));
}

}  // namespace tessery::video
