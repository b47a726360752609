#pragma once

#include "rustdesk/peer_session.hpp"
#include "video/codec/encode_step.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

/// What a peer's video task makes of each encoded frame of the shared pipeline: it keeps the
/// peer's decoder on decodable data (a key frame after any gap), repeats the H.264 parameter sets
/// before key frames that lack them, and wraps the frame in the peer's message. No I/O.
namespace tessery::rustdesk {

class PeerVideoFrames {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PeerVideoFrames(PeerCodec codec, Clock::time_point now = Clock::now());

  struct Step {
    /// The serialised message to send; none when the frame is dropped.
    std::optional<std::vector<std::uint8_t>> message;
    /// Ask the pipeline for a key frame (at most one per 200 ms).
    bool request_keyframe = false;
  };
  Step next(const video::codec::EncodedFrame& frame, Clock::time_point now = Clock::now());
  /// The frame of the last step reached the peer.
  void sent(const video::codec::EncodedFrame& frame) { last_sequence_ = frame.sequence; }

 private:
  PeerCodec codec_;
  bool waiting_for_key_ = true;
  std::optional<std::uint64_t> last_sequence_;
  Clock::time_point last_request_;
  std::optional<std::int64_t> first_pts_;
  std::optional<std::vector<std::uint8_t>> sps_, pps_;
};

}  // namespace tessery::rustdesk
