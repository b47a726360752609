/*
 * Feeds small hand-written H.264 buffers to the parameter set extractor and to the delimiter and
 * filler stripper, and compares the exact bytes.
 */
#include "video/codec/h264_bitstream.hpp"

#include <gtest/gtest.h>

namespace tessery::video::codec {
namespace {

using B = Bytes;

TEST(H264Bitstream, ExtractsTheLastParameterSets) {
  struct Case {
    B au;
    std::optional<B> sps, pps;
  };
  // The low five bits after a start code give the unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS).
  // Results keep that byte but not the start code.
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0xaa, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 1, 0x65, 0x88},
       B{0x67, 0x42, 0xe0, 0x1f, 0xaa}, B{0x68, 0xce, 0x3c, 0x80}},
      {{0, 0, 1, 0x67, 1, 0, 0, 1, 0x67, 2, 2}, B{0x67, 2, 2}, std::nullopt},  // second SPS wins
      {{9, 9, 0, 0, 1, 0x65, 1, 0, 0, 1, 0x67}, B{0x67}, std::nullopt},  // last 3 bytes run to end
      {{0, 0, 1}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    auto [sps, pps] = extract_h264_parameter_sets(c.au);
    EXPECT_EQ(sps, c.sps);
    EXPECT_EQ(pps, c.pps);
  }
}

TEST(H264Bitstream, StripsDelimitersAndFiller) {
  // Types 9 and 12 are removed. The second row holds nothing else, and its input must come back
  // whole.
  const std::pair<B, B> cases[] = {
      {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x65, 0x88}, {0, 0, 0, 1, 0x65, 0x88}},
      {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x0c, 0xff}, {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x0c, 0xff}},
      {{1, 2, 3}, {1, 2, 3}},
      {{7, 7, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x0c, 0, 0, 1, 0x65}, {0, 0, 1, 0x67, 1, 0, 0, 1, 0x65}},
      {{}, {}},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(strip_h264_aud_and_filler(in), want);
}

}  // namespace
}  // namespace tessery::video::codec
