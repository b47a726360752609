/*
 * Turns encoded frames into RTP packets framed for the RTSP connection. frame_access_unit takes
 * one time stamp per frame from next_timestamp, lets the packetizer cut the unit up and appends
 * each packet with its 4-byte header to the caller's buffer. start_at leaves an anchor that the
 * next frame consumes; from then on an offset shifts the capture times so that the stream runs on
 * from the announced time.
 */
#include "rtsp/rtp_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessery::rtsp {

std::uint8_t payload_type_of(config::RtspCodec codec) {
  return codec == config::RtspCodec::h264 ? 96 : 99;
}

Result<> append_interleaved(std::vector<std::uint8_t>& out, std::uint8_t channel,
                            std::span<const std::uint8_t> packet) {
  if (packet.size() > 0xFFFF)
    return fail(AppError::video(
        fmt::format("RTP packet too large for interleaved framing: {} bytes", packet.size())));
  // The length goes out high byte first: 1400 bytes, 0x0578, gives 0x05 and 0x78. The check above
  // keeps these casts from losing part of the size.
  out.push_back(0x24);
  out.push_back(channel);
  out.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
  return {};
}

RtpStreamState::RtpStreamState(config::RtspCodec codec, std::uint8_t channel, std::uint32_t ssrc,
                               std::uint16_t first_sequence)
    : channel_(channel),
      packetizer_(codec == config::RtspCodec::h264 ? video::codec::EncoderFormat::H264
                                                   : video::codec::EncoderFormat::H265,
                  payload_type_of(codec), ssrc, first_sequence) {}

std::uint32_t RtpStreamState::next_timestamp(const video::codec::EncodedFrame& frame) {
  // Microseconds times 9/100 and milliseconds times 90 both give 90 kHz ticks: 1,000,000 us or
  // 1000 ms is 90000. Ticks stay 0 when neither time is set, and the duration then moves the
  // clock.
  std::uint64_t ticks = 0;
  if (frame.capture_us >= 1)
    ticks = static_cast<std::uint64_t>(frame.capture_us) * 9 / 100;
  else if (frame.pts_ms >= 1)
    ticks = static_cast<std::uint64_t>(frame.pts_ms) * 90;
  auto candidate = static_cast<std::uint32_t>(ticks) + offset_;
  if (anchor_) {
    // The first frame after PLAY carries the announced time; the later ones keep their spacing.
    offset_ = *anchor_ - static_cast<std::uint32_t>(ticks);
    candidate = *std::exchange(anchor_, std::nullopt);
    started_ = true;
    last_timestamp_ = candidate;
    return candidate;
  }
  auto seconds = std::chrono::duration<double>(frame.duration).count();
  // A 40 ms frame gives a step of 3600. At least 1 is kept, since a zero duration would repeat the
  // last time stamp.
  auto step = static_cast<std::uint32_t>(std::max(1.0, std::round(seconds * kRtpClockRate)));
  // Compared as serial numbers: the 32-bit clock wraps every 13 hours, and a plain compare would
  // then step by the frame duration for the next 13 hours.
  bool later = !started_ || static_cast<std::int32_t>(candidate - last_timestamp_) > 0;
  if (ticks == 0 || !later) candidate = last_timestamp_ + step;
  started_ = true;
  last_timestamp_ = candidate;
  return candidate;
}

std::uint32_t RtpStreamState::start_at(std::chrono::steady_clock::time_point now) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // The cast keeps the low 32 bits, as next_timestamp does with its ticks, so both wrap alike.
  anchor_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)) *
                                       9 / 100);
  return *anchor_;
}

Result<std::size_t> RtpStreamState::frame_access_unit(const video::codec::EncodedFrame& frame,
                                                      std::vector<std::uint8_t>& out) {
  out.clear();
  auto timestamp = next_timestamp(frame);
  std::span<const std::uint8_t> unit{frame.data.data(), frame.data.size()};
  // The callback returns nothing, so the first framing error is kept here and later packets are no
  // longer appended. On failure out may hold the packets framed before it.
  Result<> framed;
  auto count = packetizer_.packetize(unit, frame.keyframe, timestamp,
                                     [&](std::span<const std::uint8_t> packet) {
                                       if (framed)
                                         framed = append_interleaved(out, channel_, packet);
                                     });
  if (!framed) return fail(framed.error());
  return count;
}

}  // namespace tessery::rtsp
