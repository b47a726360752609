#include "rustdesk/peer_video.hpp"

#include "rustdesk/messages.hpp"
#include "video/codec/h264_bitstream.hpp"

namespace tessery::rustdesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes video_message(PeerCodec codec, std::span<const std::uint8_t> data, bool key,
                    std::int64_t pts) {
  PeerMessage message;
  auto* frame = message.mutable_video_frame();
  pb::EncodedVideoFrames* frames = nullptr;
  switch (codec) {
    case PeerCodec::h265:
      frames = frame->mutable_h265_frames();
      break;
    case PeerCodec::vp8:
      frames = frame->mutable_vp8_frames();
      break;
    case PeerCodec::vp9:
      frames = frame->mutable_vp9_frames();
      break;
    default:
      frames = frame->mutable_h264_frames();
      break;
  }
  auto* one = frames->add_frames();
  one->set_data(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  one->set_key(key);
  one->set_pts(pts);
  return encode_message(message).value_or(Bytes{});
}

}  // namespace

PeerVideoFrames::PeerVideoFrames(PeerCodec codec, Clock::time_point now)
    : codec_(codec == PeerCodec::av1 ? PeerCodec::h264 : codec),
      last_request_(now - std::chrono::seconds(1)) {}

PeerVideoFrames::Step PeerVideoFrames::next(const video::codec::EncodedFrame& frame,
                                            Clock::time_point now) {
  Step step;
  bool gap = last_sequence_ && frame.sequence > *last_sequence_ + 1;
  if (gap || waiting_for_key_) {
    if (frame.keyframe) {
      waiting_for_key_ = false;
    } else {
      if (gap) waiting_for_key_ = true;
      if (now - last_request_ >= std::chrono::milliseconds(200)) {
        last_request_ = now;
        step.request_keyframe = true;
      }
      return step;
    }
  }
  std::span<const std::uint8_t> data = frame.data.span();
  Bytes prefixed;
  if (codec_ == PeerCodec::h264) {
    auto [found_sps, found_pps] = video::codec::extract_h264_parameter_sets(data);
    bool carries_both = found_sps && found_pps;
    if (found_sps) sps_ = std::move(found_sps);
    if (found_pps) pps_ = std::move(found_pps);
    // A decoder that joins at this key frame needs the parameter sets in front of it.
    if (frame.keyframe && !carries_both && sps_ && pps_) {
      static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
      prefixed.insert(prefixed.end(), std::begin(kStart), std::end(kStart));
      prefixed.insert(prefixed.end(), sps_->begin(), sps_->end());
      prefixed.insert(prefixed.end(), std::begin(kStart), std::end(kStart));
      prefixed.insert(prefixed.end(), pps_->begin(), pps_->end());
      prefixed.insert(prefixed.end(), data.begin(), data.end());
      data = prefixed;
    }
  }
  if (!first_pts_) first_pts_ = frame.pts_ms;
  step.message = video_message(codec_, data, frame.keyframe, frame.pts_ms - *first_pts_);
  return step;
}

}  // namespace tessery::rustdesk
