/*
 * Presents an FFmpeg encoder through the VideoEncoder interface, with one class template serving
 * four codecs by way of their traits. create returns either an object whose encoder has been
 * opened or an error. Frames then go through encode, or through encode_raw when the packet times
 * are wanted, while bitrate and keyframe calls act on the same encoder. The class adds no locking
 * of its own around that encoder or the frame counter.
 */
#pragma once

#include "hwcodec/ffmpeg_ram_encoder.hpp"
#include "video/codec/video_encoder.hpp"

#include <memory>
#include <string>

namespace tessery::video::codec {

/// A packet as the FFmpeg encoder delivered it, presentation time included.
using RawPacket = hwcodec::RamSharedPacket;

namespace detail {
// Declared first because the definitions below use the qualified form detail::H264Traits, which
// the language allows only for a name already declared in that namespace.
struct H264Traits;
struct H265Traits;
struct VP8Traits;
struct VP9Traits;
}  // namespace detail

/// A VideoEncoder over one FFmpeg encoder; `Traits` holds the codec's parameters and messages.
template <class Traits>
class FfmpegVideoEncoder final : public VideoEncoder {
public:
  using Config = typename Traits::Config;
  using Kind = typename Traits::Kind;

  /// `codec_name` is the FFmpeg encoder name, taken from the registry.
  static Result<std::unique_ptr<FfmpegVideoEncoder>> create(const Config& config,
                                                            std::string_view codec_name);

  /// The encode step with the packets as FFmpeg delivered them.
  Result<std::vector<RawPacket>> encode_raw(std::span<const std::uint8_t> data,
                                            std::int64_t pts_ms);

  Result<std::vector<EncodedPacket>> encode(std::span<const std::uint8_t> data,
                                            std::int64_t pts_ms) override;
  Result<void> set_bitrate(std::uint32_t bitrate_kbps) override;
  // The view points into codec_name_ and must not outlive this object.
  std::string_view codec_name() const override { return codec_name_; }
  void request_keyframe() override;
  bool closed() const override { return !encoder_->is_open(); }

  const Config& config() const { return config_; }
  // Counts the frames that passed the size check, failed encodes included.
  std::uint64_t frame_counter() const { return frame_counter_; }
  std::int32_t buffer_length() const { return buffer_length_; }
  Kind encoder_type() const { return encoder_type_; }

private:
  // Private so that objects come from create, which sets encoder_ before handing one out; the
  // methods rely on that and do not test for null.
  FfmpegVideoEncoder() = default;

  std::unique_ptr<hwcodec::RamEncoder> encoder_;
  std::string codec_name_;
  Config config_;
  std::uint64_t frame_counter_ = 0;
  std::int32_t buffer_length_ = 0;
  Kind encoder_type_{};
};

struct detail::H264Traits {
  using Config = H264Config;
  using Kind = H26xEncoderType;
};
struct detail::H265Traits {
  using Config = H265Config;
  using Kind = H26xEncoderType;
};
struct detail::VP8Traits {
  using Config = VP8Config;
  using Kind = VpxEncoderType;
};
struct detail::VP9Traits {
  using Config = VP9Config;
  using Kind = VpxEncoderType;
};

using H264Encoder = FfmpegVideoEncoder<detail::H264Traits>;
using H265Encoder = FfmpegVideoEncoder<detail::H265Traits>;
using VP8Encoder = FfmpegVideoEncoder<detail::VP8Traits>;
using VP9Encoder = FfmpegVideoEncoder<detail::VP9Traits>;

// Makes other sources link against the instances in encoders.cpp, whose member bodies they cannot
// see.
extern template class FfmpegVideoEncoder<detail::H264Traits>;
extern template class FfmpegVideoEncoder<detail::H265Traits>;
extern template class FfmpegVideoEncoder<detail::VP8Traits>;
extern template class FfmpegVideoEncoder<detail::VP9Traits>;

}  // namespace tessery::video::codec
