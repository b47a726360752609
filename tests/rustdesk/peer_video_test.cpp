#include "rustdesk/peer_video.hpp"

#include "rustdesk/messages.hpp"

#include <gtest/gtest.h>

namespace tessery::rustdesk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

video::codec::EncodedFrame frame(std::uint64_t sequence, bool key,
                                 Bytes data = {0, 0, 0, 1, 0x41, 1}, std::int64_t pts = 0) {
  video::codec::EncodedFrame f;
  f.data = hwcodec::SharedBytes::from_vector(std::move(data));
  f.sequence = sequence;
  f.keyframe = key;
  f.pts_ms = pts;
  return f;
}

pb::EncodedVideoFrame sent(const PeerVideoFrames::Step& step, pb::VideoFrame::FramesCase arm) {
  EXPECT_TRUE(step.message);
  auto message = parse_peer_message(*step.message).value();
  EXPECT_EQ(message.video_frame().frames_case(), arm);
  switch (arm) {
    case pb::VideoFrame::kVp9Frames:
      return message.video_frame().vp9_frames().frames(0);
    case pb::VideoFrame::kVp8Frames:
      return message.video_frame().vp8_frames().frames(0);
    default:
      return message.video_frame().h264_frames().frames(0);
  }
}

TEST(PeerVideoTest, WaitsForAKeyFrameAtTheStartAndAfterEveryGap) {
  auto t0 = PeerVideoFrames::Clock::now();
  PeerVideoFrames prep(PeerCodec::h264, t0);
  auto first = prep.next(frame(1, false), t0);
  EXPECT_FALSE(first.message);
  EXPECT_TRUE(first.request_keyframe);  // at once: the last request lies a second back
  EXPECT_FALSE(prep.next(frame(2, false), t0 + 50ms).request_keyframe);

  auto key = frame(10, true, Bytes{0, 0, 0, 1, 0x65, 1}, 1000);
  auto step = prep.next(key, t0 + 300ms);
  EXPECT_EQ(sent(step, pb::VideoFrame::kH264Frames).pts(), 0);
  prep.sent(key);
  auto f11 = frame(11, false, {0, 0, 0, 1, 0x41, 2}, 1040);
  EXPECT_EQ(sent(prep.next(f11, t0 + 310ms), pb::VideoFrame::kH264Frames).pts(), 40);
  prep.sent(f11);

  // 12 was lost: 13 and what follows wait for a key frame, asking at most every 200 ms.
  auto gap = prep.next(frame(13, false), t0 + 320ms);
  EXPECT_FALSE(gap.message);
  EXPECT_TRUE(gap.request_keyframe);
  EXPECT_FALSE(prep.next(frame(14, false), t0 + 400ms).request_keyframe);
  EXPECT_TRUE(prep.next(frame(15, false), t0 + 530ms).request_keyframe);
  EXPECT_FALSE(prep.next(frame(15, false), t0 + 540ms).message);
  EXPECT_TRUE(prep.next(frame(16, true, {0, 0, 0, 1, 0x65, 3}), t0 + 550ms).message);
}

TEST(PeerVideoTest, RepeatsTheParameterSetsBeforeKeyFramesThatLackThem) {
  PeerVideoFrames prep(PeerCodec::av1);  // no AV1 encoder: H.264 instead
  Bytes with_sets{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC};
  auto first = frame(1, true, with_sets);
  EXPECT_EQ(sent(prep.next(first), pb::VideoFrame::kH264Frames).data(),
            std::string(with_sets.begin(), with_sets.end()));  // carries both: unchanged
  prep.sent(first);
  Bytes plain_p{0, 0, 0, 1, 0x41, 0xDD};
  auto p = frame(2, false, plain_p);
  EXPECT_EQ(sent(prep.next(p), pb::VideoFrame::kH264Frames).data(),
            std::string(plain_p.begin(), plain_p.end()));  // never before other frames
  prep.sent(p);
  Bytes idr{0, 0, 0, 1, 0x65, 0xEE};
  auto bare = frame(3, true, idr);
  Bytes expected{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xEE};
  auto out = sent(prep.next(bare), pb::VideoFrame::kH264Frames);
  EXPECT_EQ(out.data(), std::string(expected.begin(), expected.end()));
  EXPECT_TRUE(out.key());
}

TEST(PeerVideoTest, VpFramesGoToTheirOwnMemberUnchanged) {
  PeerVideoFrames vp9(PeerCodec::vp9);
  Bytes data{0x82, 0x49, 0x83, 0x42};
  EXPECT_EQ(sent(vp9.next(frame(1, true, data)), pb::VideoFrame::kVp9Frames).data(),
            std::string(data.begin(), data.end()));
  PeerVideoFrames vp8(PeerCodec::vp8);
  EXPECT_EQ(sent(vp8.next(frame(1, true, data)), pb::VideoFrame::kVp8Frames).data().size(), 4u);
}

}  // namespace
}  // namespace tessery::rustdesk
