#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessery::webrtc {

using Payload = std::vector<std::uint8_t>;

/// Turns H.265 access units (Annex-B) into RTP payloads (RFC 7798): single NAL units,
/// aggregation packets for the parameter sets and fragmentation units. The parameter sets are
/// held and sent once all three are known, in front of the next picture. Used by WebRTC
/// sessions and the RTSP server; headers, sequence numbers and time stamps are the caller's.
class H265Payloader {
 public:
  static constexpr std::size_t kMaxPayload = 1200;

  std::vector<Payload> payload_h265_access_unit(std::span<const std::uint8_t> unit);
  void packetize_h265_nal(std::span<const std::uint8_t> nal, std::vector<Payload>& out);

 private:
  std::optional<Payload> vps_, sps_, pps_;
};

}  // namespace tessery::webrtc
