#include "webrtc/h265_payloader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tessery::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A NAL unit of `type` with a 2-byte header (layer 0, temporal id 1) and `size` bytes in all.
Bytes nal(int type, std::size_t size) {
  Bytes n{static_cast<std::uint8_t>(type << 1), 0x01};
  // No zero bytes: a trailing one would belong to the next start code.
  for (std::size_t i = 2; i < size; ++i)
    n.push_back(static_cast<std::uint8_t>((i * 13 + 5) % 255 + 1));
  return n;
}

Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

int type_of(const Bytes& payload) { return (payload[0] >> 1) & 0x3f; }

// The NAL units a receiver rebuilds from the payloads (RFC 7798 depacketisation).
std::vector<Bytes> depacketize(const std::vector<Payload>& payloads) {
  std::vector<Bytes> out;
  Bytes fu;
  for (const auto& p : payloads) {
    EXPECT_LE(p.size(), H265Payloader::kMaxPayload);
    if (type_of(p) == 48) {
      for (std::size_t pos = 2; pos + 2 <= p.size();) {
        const std::size_t n = std::size_t{p[pos]} << 8 | p[pos + 1];
        out.emplace_back(p.begin() + static_cast<long>(pos + 2),
                         p.begin() + static_cast<long>(pos + 2 + n));
        pos += 2 + n;
      }
    } else if (type_of(p) == 49) {
      const std::uint8_t header = p[2];
      if (header & 0x80)
        fu = {static_cast<std::uint8_t>((p[0] & 0x81) | ((header & 0x3f) << 1)), p[1]};
      fu.insert(fu.end(), p.begin() + 3, p.end());
      if (header & 0x40) out.push_back(fu);
    } else {
      out.push_back(p);
    }
  }
  return out;
}

TEST(H265Payloader, ParameterSetsGoAggregatedOnceBeforeThePicture) {
  const Bytes vps = nal(32, 24), sps = nal(33, 40), pps = nal(34, 8), idr = nal(19, 3000);
  const Bytes aud = nal(35, 3), filler = nal(38, 10), trail = nal(1, 500);
  H265Payloader p;
  auto first = p.payload_h265_access_unit(annex_b({aud, vps, sps, pps, idr, filler}));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(type_of(first[0]), 48);
  EXPECT_EQ(first[0][1], 0x01);
  EXPECT_EQ(first[0].size(), vps.size() + sps.size() + pps.size() + 8);
  // Delimiters and filler never reach the wire.
  EXPECT_EQ(depacketize(first), (std::vector<Bytes>{vps, sps, pps, idr}));
  // The next picture without parameter sets: only its own payload, the sets are not repeated.
  auto second = p.payload_h265_access_unit(annex_b({aud, trail}));
  EXPECT_EQ(second, (std::vector<Payload>{trail}));
}

TEST(H265Payloader, UnitsUpTo1200BytesGoWholeLargerOnesAsFragments) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;  // fragment data per payload; empty: one whole payload
  };
  for (const auto& c : std::vector<Case>{
           {1200, {}}, {1201, {1197, 2}}, {2396, {1197, 1197}}, {2397, {1197, 1197, 1}}}) {
    SCOPED_TRACE(c.size);
    // F bit clear, layer id 1 (its low bit in byte 0), temporal id 2.
    Bytes unit = nal(1, c.size);
    unit[0] |= 0x01;
    unit[1] = 0x0a;
    H265Payloader p;
    auto out = p.payload_h265_access_unit(annex_b({unit}));
    if (c.chunks.empty()) {
      EXPECT_EQ(out, (std::vector<Payload>{unit}));
      continue;
    }
    ASSERT_EQ(out.size(), c.chunks.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].size(), 3 + c.chunks[i]);
      EXPECT_EQ(out[i][0], (49 << 1) | 0x01);  // type 49, the layer-id bit kept
      EXPECT_EQ(out[i][1], 0x0a);
      EXPECT_EQ(out[i][2] & 0x3f, 1);
      EXPECT_EQ((out[i][2] & 0x80) != 0, i == 0);
      EXPECT_EQ((out[i][2] & 0x40) != 0, i + 1 == out.size());
    }
    EXPECT_EQ(depacketize(out), (std::vector<Bytes>{unit}));
  }
}

TEST(H265Payloader, PartialParameterSetsWaitForTheMissingOnes) {
  const Bytes vps = nal(32, 24), sps = nal(33, 40), pps = nal(34, 8);
  const Bytes a = nal(1, 100), b = nal(1, 120);
  H265Payloader p;
  // A VPS alone: nothing of it goes out, the picture does.
  EXPECT_EQ(p.payload_h265_access_unit(annex_b({vps, a})), (std::vector<Payload>{a}));
  EXPECT_EQ(p.payload_h265_access_unit(annex_b({sps, a})), (std::vector<Payload>{a}));
  // The PPS completes the set: all three, the cached VPS and SPS among them, before `b`.
  auto out = p.payload_h265_access_unit(annex_b({pps, b}));
  EXPECT_EQ(depacketize(out), (std::vector<Bytes>{vps, sps, pps, b}));
}

TEST(H265Payloader, LargeParameterSetsGoAsSingleUnitsAndOddInputIsSafe) {
  const Bytes vps = nal(32, 30), sps = nal(33, 1100), pps = nal(34, 80), idr = nal(19, 50);
  H265Payloader p;
  EXPECT_EQ(p.payload_h265_access_unit(annex_b({vps, sps, pps, idr})),
            (std::vector<Payload>{vps, sps, pps, idr}));
  // No start code: the whole data is one NAL unit; short units and empty input give nothing.
  EXPECT_EQ(p.payload_h265_access_unit(idr), (std::vector<Payload>{idr}));
  EXPECT_TRUE(p.payload_h265_access_unit({}).empty());
  EXPECT_TRUE(p.payload_h265_access_unit(Bytes{0, 0, 1, 0x02}).empty());
  // A 3-byte start code and trailing zeros before the next start code are not part of a unit.
  Bytes mixed{0, 0, 1};
  mixed.insert(mixed.end(), idr.begin(), idr.end());
  mixed.insert(mixed.end(), {0, 0, 0, 0, 1});
  mixed.insert(mixed.end(), idr.begin(), idr.end());
  EXPECT_EQ(p.payload_h265_access_unit(mixed), (std::vector<Payload>{idr, idr}));
}

}  // namespace
}  // namespace tessery::webrtc
