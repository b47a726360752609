#pragma once

#include "error.hpp"
#include "utils/asio.hpp"
#include "video/codec/codec_types.hpp"
#include "video/pipeline/shared_pipeline.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessery::webrtc {

/// A session's codec, numbered as the codec of an encoded frame.
using SessionCodec = video::codec::EncoderFormat;

enum class SessionConnectionState : std::uint8_t {
  New = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5,
};

/// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view state_name(SessionConnectionState state);

/// One viewer's peer connection as the streamer's registry sees it.
class Session {
 public:
  virtual ~Session() = default;
  virtual const std::string& id() const = 0;
  virtual SessionCodec codec() const = 0;
  virtual SessionConnectionState connection_state() const = 0;
  /// Replaces the session's video delivery with one fed from `frames`; `request_keyframe` asks the
  /// pipeline for a key frame.
  virtual void start_video(video::pipeline::FrameReceiver frames,
                           std::function<void()> request_keyframe) = 0;
  /// Stops the tracks and the peer connection; closing a closed session is not an error.
  virtual asio::awaitable<Result<>> close() = 0;
};

}  // namespace tessery::webrtc
