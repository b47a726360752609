#include "webrtc/rtp_packetizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tessery::webrtc {
namespace {

using video::codec::EncoderFormat;
using Bytes = std::vector<std::uint8_t>;

struct Packet {
  bool marker;
  std::uint8_t pt;
  std::uint16_t seq;
  std::uint32_t ts;
  std::uint32_t ssrc;
  Bytes payload;
};

std::vector<Packet> run(RtpPacketizer& p, const Bytes& unit, bool key, std::uint32_t ts) {
  std::vector<Packet> out;
  p.packetize(unit, key, ts, [&](std::span<const std::uint8_t> b) {
    EXPECT_GE(b.size(), 12u);
    EXPECT_LE(b.size() - 12, kMaxRtpPayload);
    EXPECT_EQ(b[0], 0x80);
    out.push_back({(b[1] & 0x80) != 0, static_cast<std::uint8_t>(b[1] & 0x7f),
                   static_cast<std::uint16_t>(b[2] << 8 | b[3]),
                   std::uint32_t(b[4]) << 24 | std::uint32_t(b[5]) << 16 | b[6] << 8 | b[7],
                   std::uint32_t(b[8]) << 24 | std::uint32_t(b[9]) << 16 | b[10] << 8 | b[11],
                   Bytes(b.begin() + 12, b.end())});
  });
  return out;
}

Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes n{header};
  for (std::size_t i = 1; i < size; ++i) n.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return n;
}

TEST(RtpPacketizer, H264SingleUnitsAndFuAReassembleToTheAccessUnit) {
  // SPS, PPS and an IDR slice larger than one packet; 4- and 3-byte start codes.
  const Bytes sps = nal(0x67, 20), pps = nal(0x68, 5), idr = nal(0x65, 3000);
  Bytes unit{0, 0, 0, 1};
  unit.insert(unit.end(), sps.begin(), sps.end());
  unit.insert(unit.end(), {0, 0, 1});
  unit.insert(unit.end(), pps.begin(), pps.end());
  unit.insert(unit.end(), {0, 0, 0, 1});
  unit.insert(unit.end(), idr.begin(), idr.end());

  RtpPacketizer p(EncoderFormat::H264, 102, 0xdeadbeef, 65534);
  auto packets = run(p, unit, true, 123456);
  ASSERT_GE(packets.size(), 5u);
  std::vector<Bytes> nals;
  Bytes fu;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& k = packets[i];
    EXPECT_EQ(k.pt, 102);
    EXPECT_EQ(k.ts, 123456u);
    EXPECT_EQ(k.ssrc, 0xdeadbeefu);
    EXPECT_EQ(k.seq, static_cast<std::uint16_t>(65534 + i));  // wraps
    EXPECT_EQ(k.marker, i + 1 == packets.size());
    if ((k.payload[0] & 0x1f) != 28) {
      nals.push_back(k.payload);
      continue;
    }
    const std::uint8_t header = k.payload[1];
    if (header & 0x80) fu = {static_cast<std::uint8_t>((k.payload[0] & 0xe0) | (header & 0x1f))};
    fu.insert(fu.end(), k.payload.begin() + 2, k.payload.end());
    if (header & 0x40) nals.push_back(fu);
  }
  EXPECT_EQ(nals, (std::vector<Bytes>{sps, pps, idr}));
  EXPECT_EQ(p.next_sequence(), static_cast<std::uint16_t>(65534 + packets.size()));
}

TEST(RtpPacketizer, VpxDescriptorsMarkFrameStartEndAndPictureId) {
  for (auto codec : {EncoderFormat::VP8, EncoderFormat::VP9}) {
    SCOPED_TRACE(codec == EncoderFormat::VP8 ? "VP8" : "VP9");
    RtpPacketizer p(codec, 96, 1, 0);
    const Bytes frame = nal(0x10, 2500);
    for (int picture = 0; picture < 2; ++picture) {
      const bool key = picture == 0;
      auto packets = run(p, frame, key, 90000u * picture);
      ASSERT_EQ(packets.size(), 3u);
      Bytes joined;
      for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& d = packets[i].payload;
        const bool first = i == 0, last = i + 1 == packets.size();
        EXPECT_EQ(packets[i].marker, last);
        std::size_t skip = 0;
        std::uint16_t id = 0;
        if (codec == EncoderFormat::VP8) {
          EXPECT_EQ(d[0], first ? 0x90 : 0x80);  // X, S only on the first
          EXPECT_EQ(d[1], 0x80);                 // I
          id = static_cast<std::uint16_t>((d[2] & 0x7f) << 8 | d[3]);
          EXPECT_TRUE(d[2] & 0x80);  // 15-bit id
          skip = 4;
        } else {
          EXPECT_TRUE(d[0] & 0x80);
          EXPECT_EQ((d[0] & 0x40) != 0, !key);
          EXPECT_EQ((d[0] & 0x08) != 0, first);
          EXPECT_EQ((d[0] & 0x04) != 0, last);
          id = static_cast<std::uint16_t>((d[1] & 0x7f) << 8 | d[2]);
          skip = 3;
        }
        EXPECT_EQ(id, picture);
        joined.insert(joined.end(), d.begin() + static_cast<long>(skip), d.end());
      }
      EXPECT_EQ(joined, frame);
    }
  }
}

TEST(RtpPacketizer, EmptyUnitSendsNothing) {
  RtpPacketizer p(EncoderFormat::H264, 96, 1, 7);
  EXPECT_TRUE(run(p, {}, true, 0).empty());
  EXPECT_EQ(p.next_sequence(), 7);
}

}  // namespace
}  // namespace tessery::webrtc
