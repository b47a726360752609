#include "webrtc/rtp_packetizer.hpp"

#include "video/codec/h264_bitstream.hpp"
#include "webrtc/h265_payloader.hpp"

#include <algorithm>

namespace tessery::webrtc {

using video::codec::EncoderFormat;

struct RtpPacketizer::H265State {
  H265Payloader payloader;
};

RtpPacketizer::RtpPacketizer(EncoderFormat codec, std::uint8_t payload_type, std::uint32_t ssrc,
                             std::uint16_t first_sequence)
    : codec_(codec), payload_type_(payload_type), ssrc_(ssrc), sequence_(first_sequence) {
  buffer_.reserve(12 + 4 + kMaxRtpPayload);
  if (codec == EncoderFormat::H265) h265_ = std::make_shared<H265State>();
}

void RtpPacketizer::emit(std::span<const std::uint8_t> prefix,
                         std::span<const std::uint8_t> payload, bool marker, std::uint32_t ts,
                         const RtpSink& sink) {
  buffer_.resize(12);
  buffer_[0] = 0x80;
  buffer_[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type_ & 0x7f));
  buffer_[2] = static_cast<std::uint8_t>(sequence_ >> 8);
  buffer_[3] = static_cast<std::uint8_t>(sequence_);
  for (int i = 0; i < 4; ++i) {
    buffer_[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    buffer_[8 + i] = static_cast<std::uint8_t>(ssrc_ >> (24 - 8 * i));
  }
  buffer_.insert(buffer_.end(), prefix.begin(), prefix.end());
  buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  ++sequence_;
  sink(buffer_);
}

std::size_t RtpPacketizer::packetize(std::span<const std::uint8_t> unit, bool keyframe,
                                     std::uint32_t ts, const RtpSink& sink) {
  if (unit.empty()) return 0;
  switch (codec_) {
    case EncoderFormat::H264:
      return packetize_h264(unit, ts, sink);
    case EncoderFormat::H265:
      return packetize_h265(unit, ts, sink);
    case EncoderFormat::VP8:
    case EncoderFormat::VP9:
      return packetize_vpx(unit, keyframe, ts, sink);
  }
  return 0;
}

std::size_t RtpPacketizer::packetize_h264(std::span<const std::uint8_t> unit, std::uint32_t ts,
                                          const RtpSink& sink) {
  std::vector<std::span<const std::uint8_t>> nals;
  video::codec::for_each_nal_unit(unit, [&](std::size_t, std::size_t begin, std::size_t end) {
    while (end > begin && unit[end - 1] == 0) --end;  // trailing zeros of a 4-byte start code
    if (end > begin) nals.push_back(unit.subspan(begin, end - begin));
  });
  std::size_t count = 0;
  for (std::size_t i = 0; i < nals.size(); ++i) {
    auto nal = nals[i];
    const bool last_nal = i + 1 == nals.size();
    if (nal.size() <= kMaxRtpPayload) {
      emit({}, nal, last_nal, ts, sink);
      ++count;
      continue;
    }
    // FU-A: indicator (F, NRI, type 28), header (S, E, type), then the unit without its header.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xe0) | 28);
    const std::uint8_t type = nal[0] & 0x1f;
    constexpr std::size_t kChunk = kMaxRtpPayload - 2;
    for (std::size_t pos = 1; pos < nal.size(); pos += kChunk) {
      const std::size_t n = std::min(kChunk, nal.size() - pos);
      const bool end = pos + n == nal.size();
      std::uint8_t header = type;
      if (pos == 1) header |= 0x80;
      if (end) header |= 0x40;
      const std::uint8_t prefix[] = {indicator, header};
      emit(prefix, nal.subspan(pos, n), end && last_nal, ts, sink);
      ++count;
    }
  }
  return count;
}

std::size_t RtpPacketizer::packetize_vpx(std::span<const std::uint8_t> unit, bool keyframe,
                                         std::uint32_t ts, const RtpSink& sink) {
  const std::uint8_t pid_hi = static_cast<std::uint8_t>(0x80 | ((picture_id_ >> 8) & 0x7f));
  const std::uint8_t pid_lo = static_cast<std::uint8_t>(picture_id_);
  picture_id_ = static_cast<std::uint16_t>((picture_id_ + 1) & 0x7fff);
  constexpr std::size_t kChunk = kMaxRtpPayload - 4;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < unit.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, unit.size() - pos);
    const bool first = pos == 0;
    const bool last = pos + n == unit.size();
    if (codec_ == EncoderFormat::VP8) {
      // X (extensions follow) and S (start of partition 0); then I (picture id, 15 bits).
      const std::uint8_t prefix[] = {static_cast<std::uint8_t>(first ? 0x90 : 0x80), 0x80, pid_hi,
                                     pid_lo};
      emit(std::span(prefix, 4), unit.subspan(pos, n), last, ts, sink);
    } else {
      // I (picture id), P (inter picture), B (first packet of the frame), E (last packet).
      std::uint8_t flags = 0x80;
      if (!keyframe) flags |= 0x40;
      if (first) flags |= 0x08;
      if (last) flags |= 0x04;
      const std::uint8_t prefix[] = {flags, pid_hi, pid_lo};
      emit(std::span(prefix, 3), unit.subspan(pos, n), last, ts, sink);
    }
    ++count;
  }
  return count;
}

std::size_t RtpPacketizer::packetize_h265(std::span<const std::uint8_t> unit, std::uint32_t ts,
                                          const RtpSink& sink) {
  auto payloads = h265_->payloader.payload_h265_access_unit(unit);
  for (std::size_t i = 0; i < payloads.size(); ++i)
    emit({}, payloads[i], i + 1 == payloads.size(), ts, sink);
  return payloads.size();
}

}  // namespace tessery::webrtc
