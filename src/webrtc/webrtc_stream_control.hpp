#pragma once

#include "error.hpp"
#include "event_bus.hpp"
#include "utils/asio.hpp"
#include "video/codec/codec_types.hpp"
#include "video/pipeline/shared_pipeline.hpp"
#include "video/pixel_format.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessery::webrtc {

/// What the stream manager drives of the WebRTC side. Implemented by `WebRtcStreamer`; tests of
/// the stream manager give a fake.
class WebRtcStreamControl {
 public:
  virtual ~WebRtcStreamControl() = default;

  virtual asio::awaitable<void> set_event_bus(std::shared_ptr<EventBus> bus) = 0;
  /// Records the capture geometry; a change restarts a running pipeline with it, and the
  /// sessions play on from the new one.
  virtual asio::awaitable<void> set_video_config(std::uint32_t width, std::uint32_t height,
                                                 video::PixelFormat format, std::uint32_t fps) = 0;
  /// Records the device the pipeline is (re)built from.
  virtual asio::awaitable<void> set_capture_device(std::string path, std::uint8_t jpeg_quality,
                                                   std::optional<std::string> subdev,
                                                   std::optional<std::string> bridge_kind,
                                                   std::optional<std::string> driver) = 0;
  virtual asio::awaitable<video::codec::VideoCodecType> video_codec() = 0;
  virtual asio::awaitable<bool> is_hardware_encoded() = 0;
  /// Closes every session, stops the pipeline and waits for it; the number of sessions closed.
  virtual asio::awaitable<std::size_t> close_all_and_release() = 0;
  /// Stops the pipeline and waits for it, so that the device is free; the sessions stay and
  /// wait for `reconnect_sessions_to_pipeline`.
  virtual asio::awaitable<void> release_pipeline() = 0;
  virtual asio::awaitable<std::size_t> session_count() = 0;
  /// The running pipeline, built from the recorded device, codec and settings when there is none.
  virtual asio::awaitable<Result<std::shared_ptr<video::pipeline::SharedVideoPipeline>>>
  ensure_video_pipeline() = 0;
  /// Closes the sessions and rebuilds the pipeline for `codec` (when a device is known).
  virtual asio::awaitable<Result<>> set_video_codec(video::codec::VideoCodecType codec) = 0;
  /// The pipeline's measured frame rate; none without a pipeline.
  virtual asio::awaitable<std::optional<float>> pipeline_current_fps() = 0;
  /// Asks the running pipeline for a key frame next; false when none runs.
  virtual bool request_pipeline_keyframe() { return false; }
  /// Gives every session a subscription of the running pipeline, built when there is none; the
  /// number of sessions re-attached.
  virtual asio::awaitable<Result<std::size_t>> reconnect_sessions_to_pipeline(
      std::string /*reason*/) {
    co_return std::size_t{0};
  }
  /// Gives every session with an audio track a fresh subscription of the running audio.
  virtual asio::awaitable<void> start_session_audio_receivers() { co_return; }
  /// Told (with the error text) when the pipeline stopped because its capture device went away:
  /// the handler finds the device again and re-attaches the sessions. Set once, before sessions.
  virtual void set_device_loss_handler(std::function<void(std::string reason)> /*handler*/) {}
  /// Where the pipeline's state notifications go, as "stream.state_changed" events of its
  /// device: through the MJPEG streamer's publishing, so that one rule drops repeats of the
  /// topic. `first` marks a new pipeline's first one, which goes out even when it repeats the
  /// last event (a console opened since has not heard that). Empty: straight onto the event bus.
  /// Set once, before the first pipeline.
  virtual void set_state_publisher(
      std::function<void(StreamStateChanged, bool first)> /*publisher*/) {}
  /// The capture state the running pipeline reported last ("streaming", "no_signal",
  /// "device_busy", with its reason); none without a running pipeline or before its first report.
  virtual std::optional<video::pipeline::PipelineStateNotification> pipeline_capture_state() {
    return std::nullopt;
  }
};

}  // namespace tessery::webrtc
