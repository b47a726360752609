#pragma once

#include "error.hpp"
#include "hwcodec/shared_bytes.hpp"
#include "video/codec/codec_types.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessery::video::codec {

using hwcodec::SharedBytes;

/// One unit of encoder output (an Annex-B access unit for H.264 and H.265).
struct EncodedPacket {
  SharedBytes data;
  std::int32_t key = 0;  // 1: key frame
};

/// A running encoder; one thread at a time, destroyed by its one owner.
class VideoEncoder {
public:
  virtual ~VideoEncoder() = default;
  /// `data` holds one frame in the configured input format, at least buffer_length() bytes. The
  /// result may be empty (the encoder held the frame back).
  virtual Result<std::vector<EncodedPacket>> encode(std::span<const std::uint8_t> data,
                                                    std::int64_t pts_ms) = 0;
  virtual Result<void> set_bitrate(std::uint32_t bitrate_kbps) = 0;
  /// The FFmpeg encoder name, valid as long as the encoder.
  virtual std::string_view codec_name() const = 0;
  /// The next frame given to encode comes out as a key frame (H.264, H.265; VP8 and VP9 ignore
  /// it and follow their GOP).
  virtual void request_keyframe() = 0;
  /// True once the encoder can encode nothing more (a bitrate change that could not reopen it):
  /// its owner has to replace it.
  virtual bool closed() const { return false; }
};

template <class InputFormat>
struct EncoderConfig {
  std::int32_t width = 0;  // even
  std::int32_t height = 0;  // even
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t gop_size = 0;
  std::uint32_t fps = 0;
  InputFormat input_format{};
};

using H264Config = EncoderConfig<H26xInputFormat>;
using H265Config = EncoderConfig<H26xInputFormat>;
using VP8Config = EncoderConfig<VpxInputFormat>;
using VP9Config = EncoderConfig<VpxInputFormat>;

}  // namespace tessery::video::codec
