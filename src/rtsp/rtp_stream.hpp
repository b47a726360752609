#pragma once

#include "config/sections.hpp"
#include "error.hpp"
#include "video/codec/encode_step.hpp"
#include "webrtc/rtp_packetizer.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessery::rtsp {

inline constexpr std::uint32_t kRtpClockRate = 90000;

/// Payload type of the track: 96 for H.264, 99 for H.265.
std::uint8_t payload_type_of(config::RtspCodec codec);

/// Appends one RTP packet framed for the RTSP connection: '$', channel, 16-bit length, packet.
/// VideoError "RTP packet too large for interleaved framing: {} bytes" past 65535 bytes.
Result<> append_interleaved(std::vector<std::uint8_t>& out, std::uint8_t channel,
                            std::span<const std::uint8_t> packet);

/// The RTP side of one client: SSRC and sequence fixed for the session (also across a restart
/// of the pipeline), 90 kHz time stamps from each frame's capture time.
class RtpStreamState {
 public:
  RtpStreamState(config::RtspCodec codec, std::uint8_t channel, std::uint32_t ssrc,
                 std::uint16_t first_sequence);

  /// The frame's RTP time: its capture time on the 90 kHz clock (its presentation time when the
  /// capture time is unknown), kept strictly increasing by the frame duration.
  std::uint32_t next_timestamp(const video::codec::EncodedFrame& frame);

  /// Replaces `out` with every packet of the access unit, framed; the marker is on the last.
  /// Returns the number of packets (0 for an empty unit).
  Result<std::size_t> frame_access_unit(const video::codec::EncodedFrame& frame,
                                        std::vector<std::uint8_t>& out);

  /// The time stamp the next frame gets (the PLAY answer's "rtptime"): `now` on the 90 kHz
  /// clock. Frames after it keep the spacing of their capture times.
  std::uint32_t start_at(std::chrono::steady_clock::time_point now);

  std::uint32_t ssrc() const { return packetizer_.ssrc(); }
  std::uint16_t next_sequence() const { return packetizer_.next_sequence(); }
  std::uint8_t channel() const { return channel_; }

 private:
  std::uint8_t channel_;
  webrtc::RtpPacketizer packetizer_;
  std::uint32_t last_timestamp_ = 0;
  bool started_ = false;
  std::optional<std::uint32_t> anchor_;
  std::uint32_t offset_ = 0;  // added to the capture-time stamps once anchored
};

}  // namespace tessery::rtsp
