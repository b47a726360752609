#pragma once

#include "video/codec/codec_types.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tessery::webrtc {

/// Largest RTP payload we send: leaves room for SRTP, the header extensions and IPv6 in a
/// 1280-byte path MTU.
inline constexpr std::size_t kMaxRtpPayload = 1200;

/// Hands out one RTP packet (header included), valid only for the call.
using RtpSink = std::function<void(std::span<const std::uint8_t> packet)>;

/// The RTP state of one outgoing video stream: our own packetisation of H.264 (RFC 6184),
/// VP8 (RFC 7741), VP9 (RFC 9628) and H.265 (RFC 7798), so that webrtcbin only sends.
class RtpPacketizer {
 public:
  RtpPacketizer(video::codec::EncoderFormat codec, std::uint8_t payload_type, std::uint32_t ssrc,
                std::uint16_t first_sequence);

  /// Packetises one access unit (Annex-B for H.264 and H.265) with RTP time `timestamp`; the
  /// marker goes on its last packet. Returns the number of packets.
  std::size_t packetize(std::span<const std::uint8_t> unit, bool keyframe, std::uint32_t timestamp,
                        const RtpSink& sink);

  std::uint16_t next_sequence() const { return sequence_; }
  std::uint32_t ssrc() const { return ssrc_; }

 private:
  void emit(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload,
            bool marker, std::uint32_t timestamp, const RtpSink& sink);
  std::size_t packetize_h264(std::span<const std::uint8_t> unit, std::uint32_t ts,
                             const RtpSink& sink);
  std::size_t packetize_vpx(std::span<const std::uint8_t> unit, bool keyframe, std::uint32_t ts,
                            const RtpSink& sink);
  std::size_t packetize_h265(std::span<const std::uint8_t> unit, std::uint32_t ts,
                             const RtpSink& sink);

  video::codec::EncoderFormat codec_;
  std::uint8_t payload_type_;
  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::uint16_t picture_id_ = 0;  // VP8 and VP9, 15 bits
  std::vector<std::uint8_t> buffer_;
  struct H265State;
  std::shared_ptr<H265State> h265_;
};

}  // namespace tessery::webrtc
