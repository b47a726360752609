#include "webrtc/video_track.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tessery::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const Bytes kSps{0x67, 0x42, 0xe0, 0x1f, 0x8d};
const Bytes kPps{0x68, 0xce, 0x3c, 0x80};
const Bytes kIdr{0x65, 0x88, 0x84, 0x21};
const Bytes kSlice{0x41, 0x9a, 0x02, 0x13};
const Bytes kAud{0x09, 0xf0};
const Bytes kFiller{0x0c, 0xff, 0xff, 0x80};

Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes length_prefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    const auto n = static_cast<std::uint32_t>(u.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes repaired(H264ParameterSetCache& cache, const Bytes& in) {
  Bytes storage;
  auto out = cache.repair(in, storage);
  return Bytes(out.begin(), out.end());
}

TEST(H264ParameterSetCache, ParameterSetsGoBeforeAnIdrThatLacksThem) {
  H264ParameterSetCache cache;
  // Nothing cached yet: an IDR picture goes as it is.
  EXPECT_EQ(repaired(cache, annex_b({kIdr})), annex_b({kIdr}));
  EXPECT_EQ(repaired(cache, annex_b({kSps, kPps, kIdr})), annex_b({kSps, kPps, kIdr}));
  // Later IDR pictures without them get the cached ones; other pictures are left alone.
  EXPECT_EQ(repaired(cache, annex_b({kIdr})), annex_b({kSps, kPps, kIdr}));
  EXPECT_EQ(repaired(cache, annex_b({kSlice})), annex_b({kSlice}));
  // A newer SPS alone replaces the cached one.
  const Bytes sps2{0x67, 0x64, 0x00, 0x28};
  EXPECT_EQ(repaired(cache, annex_b({sps2, kSlice})), annex_b({sps2, kSlice}));
  EXPECT_EQ(repaired(cache, annex_b({kIdr})), annex_b({sps2, kPps, kIdr}));
}

TEST(H264ParameterSetCache, NormalisesToAnnexBWithoutDelimitersOrFiller) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  };
  const Bytes short_unit = length_prefixed({kSlice});
  Bytes truncated = short_unit;
  truncated.pop_back();  // the length runs past the end
  Bytes left_over = short_unit;
  left_over.insert(left_over.end(), {0, 0});  // two bytes that are not a whole length
  for (const auto& c : std::vector<Case>{
           {"annex-b with delimiter and filler", annex_b({kAud, kSlice, kFiller}),
            annex_b({kSlice})},
           {"3-byte start codes", Bytes{0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x41, 0x9a},
            Bytes{0, 0, 1, 0x41, 0x9a}},
           {"length-prefixed with delimiter", length_prefixed({kAud, kSlice, kFiller}),
            annex_b({kSlice})},
           {"length-prefixed, several units", length_prefixed({kSlice, kSlice}),
            annex_b({kSlice, kSlice})},
           {"length past the end", truncated, truncated},
           {"bytes left over", left_over, left_over},
           {"zero length", Bytes{0, 0, 0, 0, 0x41}, Bytes{0, 0, 0, 0, 0x41}},
           {"only a delimiter", length_prefixed({kAud}), length_prefixed({kAud})},
           {"too short to read", Bytes{0x41, 0x9a}, Bytes{0x41, 0x9a}},
       }) {
    SCOPED_TRACE(c.name);
    H264ParameterSetCache cache;
    EXPECT_EQ(repaired(cache, c.in), c.out);
  }
}

TEST(H264ParameterSetCache, LengthPrefixedParameterSetsAreCachedToo) {
  H264ParameterSetCache cache;
  EXPECT_EQ(repaired(cache, length_prefixed({kAud, kSps, kPps, kIdr})),
            annex_b({kSps, kPps, kIdr}));
  EXPECT_EQ(repaired(cache, length_prefixed({kIdr})), annex_b({kSps, kPps, kIdr}));
}

TEST(KeyframeGate, WaitsForAKeyFrameAtTheStartAndAfterEveryGap) {
  const auto t0 = KeyframeGate::Clock::now();
  KeyframeGate gate(SessionCodec::VP8, t0);
  const Bytes data{1, 2, 3};
  struct Step {
    std::uint64_t sequence;
    bool keyframe;
    bool send;
  };
  // Non-key frames wait for the first key frame; 3 -> 6 is a gap and waits again.
  for (const auto& s : std::vector<Step>{{1, false, false},
                                         {2, true, true},
                                         {3, false, true},
                                         {6, false, false},
                                         {7, false, false},
                                         {8, true, true},
                                         {9, false, true}}) {
    SCOPED_TRACE(s.sequence);
    auto d = gate.admit(s.sequence, s.keyframe, data, t0 + 1s * s.sequence);
    EXPECT_EQ(d.send, s.send);
    EXPECT_EQ(d.request_keyframe, !s.send);
    if (d.send) gate.sent(s.sequence);
  }
}

TEST(KeyframeGate, RequestsAreSpacedAndSelfContainedH264IsSentWhileWaiting) {
  const auto t0 = KeyframeGate::Clock::now();
  KeyframeGate gate(SessionCodec::H264, t0);
  const Bytes slice = annex_b({kSlice});
  // The first request is not held back; the next ones come at least 200 ms apart.
  std::vector<bool> requests;
  for (auto at : {0ms, 50ms, 199ms, 200ms, 350ms, 401ms}) {
    auto d = gate.admit(1, false, slice, t0 + at);
    EXPECT_FALSE(d.send);
    requests.push_back(d.request_keyframe);
  }
  EXPECT_EQ(requests, (std::vector<bool>{true, false, false, true, false, true}));
  // A unit with its own SPS and PPS goes out while waiting (3-byte start codes too); the gate
  // still waits for a real key frame.
  const Bytes sets = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x41, 0x9a};
  EXPECT_TRUE(gate.admit(2, false, sets, t0 + 1s).send);
  gate.sent(2);
  EXPECT_FALSE(gate.admit(3, false, slice, t0 + 2s).send);
  EXPECT_FALSE(gate.admit(4, false, annex_b({kSps, kSlice}), t0 + 3s).send);
  // Other codecs get no such exception.
  KeyframeGate vp9(SessionCodec::VP9, t0);
  EXPECT_FALSE(vp9.admit(1, false, sets, t0).send);
}

}  // namespace
}  // namespace tessery::webrtc
