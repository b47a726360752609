/*
 * Checks how encoded video frames become interleaved RTP and how the stream is described in SDP.
 * RtpStreamState turns a frame into packets inside an output buffer, and unframe takes that buffer
 * apart again so the tests can compare header fields. Sequence number and clock live in the state
 * object, so the order of calls within a test matters: expected values build on the frames sent
 * before. The last test feeds access units to a ParameterSetCache and looks for the cached sets in
 * the text of build_stream_description.
 */
#include "rtsp/rtp_stream.hpp"

#include "rtsp/stream_description.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessery::rtsp {
namespace {

using video::codec::EncodedFrame;
using video::codec::EncoderFormat;

// The default duration of 33 ms is 2970 ticks of the 90 kHz clock, the step the timestamp test
// expects when a frame brings no newer time.
EncodedFrame frame_of(std::vector<std::uint8_t> bytes, std::int64_t capture_us,
                      std::int64_t pts_ms = 0, int duration_ms = 33) {
  EncodedFrame f;
  f.data = hwcodec::SharedBytes::from_vector(std::move(bytes));
  f.capture_us = capture_us;
  f.pts_ms = pts_ms;
  f.duration = std::chrono::milliseconds(duration_ms);
  return f;
}

// One RTP packet as read back from the wire; payload is its size without the 12-byte RTP header.
struct Packet {
  std::uint8_t channel;
  bool marker;
  std::uint8_t payload_type;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  std::uint32_t ssrc;
  std::size_t payload;
};

// Reads the interleaved frames back, checking the framing as a player would.
std::vector<Packet> unframe(const std::vector<std::uint8_t>& out) {
  std::vector<Packet> packets;
  std::size_t i = 0;
  while (i < out.size()) {
    EXPECT_EQ(out[i], 0x24);
    // The length is big-endian and leaves out the four framing bytes, so 0x04 0xBC means 1212
    // bytes and the next frame starts 1216 bytes further on.
    std::size_t length = (out[i + 2] << 8) | out[i + 3];
    EXPECT_LE(i + 4 + length, out.size());
    const auto* p = &out[i + 4];
    EXPECT_EQ(p[0], 0x80) << "version 2, no padding, extension or CSRC";
    // The second RTP byte holds the marker in its top bit and the payload type in the other seven:
    // 0xE0 is the marker with type 96.
    packets.push_back({out[i + 1], (p[1] & 0x80) != 0, static_cast<std::uint8_t>(p[1] & 0x7f),
                       static_cast<std::uint16_t>((p[2] << 8) | p[3]),
                       static_cast<std::uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]),
                       static_cast<std::uint32_t>(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]),
                       length - 12});
    i += 4 + length;
  }
  return packets;
}

// Builds one NAL unit behind a four-byte start code; size counts the header byte but not the start
// code. Neighbouring filler bytes differ by 7, so no run of zeros inside the unit can be taken for
// another start code.
std::vector<std::uint8_t> nal(std::uint8_t header, std::size_t size) {
  std::vector<std::uint8_t> unit{0, 0, 0, 1, header};
  for (std::size_t i = 1; i < size; ++i) unit.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return unit;
}

TEST(RtpStreamState, TimestampsFollowCaptureTimeAndAlwaysRise) {
  RtpStreamState rtp{config::RtspCodec::h264, 0, 1, 1};
  auto f = [](std::int64_t capture_us, std::int64_t pts_ms = 0, int duration = 33) {
    return frame_of({0, 0, 1, 0x65, 1}, capture_us, pts_ms, duration);
  };
  // Microseconds become 90 kHz ticks by a factor of 9/100, rounded down: 1'033'333 gives 92'999.97
  // and so 92'999.
  EXPECT_EQ(rtp.next_timestamp(f(1'000'000)), 90'000u);
  EXPECT_EQ(rtp.next_timestamp(f(1'033'333)), 92'999u);
  // The same capture time again, and no time at all: one frame duration later each.
  EXPECT_EQ(rtp.next_timestamp(f(1'033'333)), 92'999u + 2970);
  EXPECT_EQ(rtp.next_timestamp(f(0)), 92'999u + 2 * 2970);
  // Without a capture time the presentation time counts.
  EXPECT_EQ(rtp.next_timestamp(f(0, 2000)), 180'000u);
  // At 1 frame/s the step is one second.
  EXPECT_EQ(rtp.next_timestamp(f(0, 0, 1000)), 270'000u);

  // Across the wrap of the 32-bit clock (13.25 hours of capture time) the clock goes on.
  RtpStreamState wrap{config::RtspCodec::h264, 0, 1, 1};
  // 2^32 ticks are 2^32 * 100 / 9 microseconds. Going back 100'000 microseconds lands about 9'000
  // ticks before the wrap, and the second frame about 9'000 after it. The unsigned difference is
  // therefore 18'000 although the later value is the smaller number.
  std::int64_t near = (std::int64_t{1} << 32) * 100 / 9 - 100'000;  // 0.1 s before the wrap
  auto before = wrap.next_timestamp(f(near));
  auto after = wrap.next_timestamp(f(near + 200'000));
  EXPECT_GT(before, 0xFFFF0000u);
  EXPECT_LT(after, 20'000u);
  EXPECT_EQ(static_cast<std::uint32_t>(after - before), 18'000u);
}

TEST(RtpStreamState, FramesAccessUnitsForTheConnection) {
  // Starting at 0xFFFE puts the sequence wrap inside this test: the small frame takes 0xFFFE, the
  // first packet of the next one 0xFFFF, and then it goes on from 0.
  RtpStreamState rtp{config::RtspCodec::h264, 4, 0xCAFEBABE, 0xFFFE};
  std::vector<std::uint8_t> out;

  auto small = frame_of(nal(0x65, 10), 1'000'000);
  ASSERT_EQ(rtp.frame_access_unit(small, out).value(), 1u);
  auto one = unframe(out);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].marker);
  EXPECT_EQ(one[0].channel, 4);
  EXPECT_EQ(one[0].payload_type, 96);
  EXPECT_EQ(one[0].ssrc, 0xCAFEBABEu);
  EXPECT_EQ(one[0].sequence, 0xFFFE);

  // SPS, PPS and a 5000-byte IDR slice: fragments of at most 1200 bytes, the marker on the last.
  auto unit = nal(0x67, 12);
  for (auto part : {nal(0x68, 4), nal(0x65, 5000)})
    unit.insert(unit.end(), part.begin(), part.end());
  // A 5000-byte slice cannot fit in four payloads of 1200 bytes, hence more than four packets. The
  // call replaces what out held: with the first frame still in it, the sequence check below would
  // start at 0xFFFE.
  ASSERT_GT(rtp.frame_access_unit(frame_of(unit, 1'033'333), out).value(), 4u);
  auto many = unframe(out);
  std::uint16_t expected_sequence = 0xFFFF;  // wraps on
  for (std::size_t i = 0; i < many.size(); ++i) {
    EXPECT_LE(many[i].payload, 1200u);
    EXPECT_EQ(many[i].marker, i + 1 == many.size());
    EXPECT_EQ(many[i].sequence, expected_sequence++);
    EXPECT_EQ(many[i].timestamp, 92'999u);
  }
  // A frame without data is no error. It yields zero packets and still empties the buffer, so
  // nothing from the frame before is sent twice.
  EXPECT_EQ(rtp.frame_access_unit(frame_of({}, 2'000'000), out).value(), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(RtpStreamState, H265UsesItsPayloadType) {
  RtpStreamState rtp{config::RtspCodec::h265, 0, 7, 0};
  std::vector<std::uint8_t> out;
  auto unit = nal(0x26, 3000);          // IDR_W_RADL
  // An H.265 NAL header has two bytes. Offset 5 is just behind the four-byte start code and the
  // first header byte.
  unit.insert(unit.begin() + 5, 0x01);  // second header byte
  ASSERT_GT(rtp.frame_access_unit(frame_of(unit, 5'000), out).value(), 2u);
  auto packets = unframe(out);
  for (const auto& p : packets) EXPECT_EQ(p.payload_type, 99);
  EXPECT_TRUE(packets.back().marker);
}

TEST(RtpStreamState, RefusesAPacketTooLargeForTheFrameHeader) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> packet(70000);
  // The framing header has 16 bits for the length, so 65535 bytes is the largest packet. The
  // refused call must not leave a partial frame behind: out ends at exactly 65535 + 4 bytes after
  // the second call.
  auto refused = append_interleaved(out, 0, packet);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Video error: RTP packet too large for interleaved framing: 70000 bytes");
  EXPECT_TRUE(append_interleaved(out, 0, std::span{packet}.first(65535)));
  EXPECT_EQ(out.size(), 65539u);
}

TEST(ParameterSets, CachedFromAccessUnitsAndOfferedInTheDescription) {
  ParameterSetCache cache;
  config::RtspConfig h264;
  auto described = build_stream_description(h264, cache);
  EXPECT_NE(described.find("m=video 0 RTP/AVP 96\r\n"), std::string::npos) << described;
  EXPECT_NE(described.find("a=rtpmap:96 H264/90000\r\n"), std::string::npos);
  EXPECT_NE(described.find("a=control:trackID=0\r\n"), std::string::npos);
  EXPECT_EQ(described.find("sprop"), std::string::npos) << "nothing cached yet, still an SDP";

  // SPS, PPS and the start of an IDR slice, each behind a four-byte start code. The cache keeps
  // the units without start codes, and the zero that begins the next start code must not end up in
  // the unit before it. The three SPS bytes after the header, 42 C0 1F, become the
  // profile-level-id.
  std::vector<std::uint8_t> unit{0, 0,    0,    1,    0x67, 0x42, 0xC0, 0x1F, 0, 0,    0,
                                 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1, 0x65, 0x88};
  EXPECT_TRUE(update_parameter_sets(cache, config::RtspCodec::h264, unit));
  EXPECT_FALSE(update_parameter_sets(cache, config::RtspCodec::h264, unit)) << "unchanged";
  EXPECT_EQ(cache.h264_sps, (NalBytes{0x67, 0x42, 0xC0, 0x1F}));
  EXPECT_EQ(cache.h264_pps, (NalBytes{0x68, 0xCE, 0x3C, 0x80}));
  described = build_stream_description(h264, cache);
  EXPECT_NE(described.find("packetization-mode=1;profile-level-id=42C01F;"
                           "sprop-parameter-sets=Z0LAHw==,aM48gA=="),
            std::string::npos)
      << described;

  config::RtspConfig h265;
  h265.codec = config::RtspCodec::h265;
  // The H.265 type sits in bits 1 to 6 of the first byte: 0x40 is 32 (VPS), 0x42 is 33 (SPS), 0x44
  // is 34 (PPS) and 0x26 is 19, a slice that is not cached.
  std::vector<std::uint8_t> hevc{0, 0, 1, 0x40, 0x01, 0xA, 0, 0, 1, 0x42, 0x01, 0xB,
                                 0, 0, 1, 0x44, 0x01, 0xC, 0, 0, 1, 0x26, 0x01, 0xD};
  EXPECT_TRUE(update_parameter_sets(cache, config::RtspCodec::h265, hevc));
  EXPECT_EQ(cache.h265_vps, (NalBytes{0x40, 0x01, 0xA}));
  EXPECT_EQ(cache.h265_pps, (NalBytes{0x44, 0x01, 0xC}));
  // The cache still holds the H.264 sets here; the codec in the configuration decides which ones
  // are described.
  described = build_stream_description(h265, cache);
  EXPECT_NE(described.find("a=rtpmap:99 H265/90000\r\n"), std::string::npos) << described;
  EXPECT_NE(described.find("sprop-vps=QAEK;sprop-sps=QgEL;sprop-pps=RAEM"), std::string::npos);
}

}  // namespace
}  // namespace tessery::rtsp
