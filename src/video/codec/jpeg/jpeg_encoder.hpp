#pragma once

#include "error.hpp"
#include "video/pixel_format.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tessery::video::codec {

struct JpegEncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// 1-100; more is used as 100.
  std::uint32_t quality = 80;
};

struct EncodedJpeg {
  std::vector<std::byte> data;
  std::chrono::steady_clock::time_point encoded_at;
  std::uint64_t sequence = 0;
};

/// Turns raw frames of one size into JPEGs with TurboJPEG. The conversion buffers are made once
/// per encoder and reused for every frame. Not thread-safe: one user at a time.
class JpegEncoder {
 public:
  /// Fails with "Failed to create turbojpeg compressor: {}".
  static Result<JpegEncoder> create(JpegEncoderConfig config);
  JpegEncoder(JpegEncoder&&) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) noexcept;
  ~JpegEncoder();

  std::uint32_t width() const { return config_.width; }
  std::uint32_t height() const { return config_.height; }
  std::uint32_t quality() const { return config_.quality; }
  /// Records `quality` (the compression uses at most 100). Fails with "Failed to set JPEG
  /// quality: {}".
  Result<void> set_quality(std::uint32_t quality);

  /// Converts one raw frame of the encoder's size, whose first plane has lines of `stride`
  /// bytes (0: no padding), and compresses it. Errors carry the texts of the format ("YUYV data
  /// too small: {} < {}", "Unsupported format for JPEG encoding: {}", ...). Never reads outside
  /// `data`.
  Result<EncodedJpeg> encode(std::span<const std::byte> data, std::uint32_t stride,
                             PixelFormat format, std::uint64_t sequence);
  /// Compresses what the `i420` buffer holds ("JPEG compression failed: {}").
  Result<EncodedJpeg> encode_i420_to_jpeg(std::uint64_t sequence);

  /// The I420 buffer (Y, then U, then V), for callers that fill it themselves.
  std::span<std::uint8_t> i420() { return i420_; }
  std::uint32_t frame_count() const { return frame_count_; }

 private:
  struct Compressor;
  JpegEncoder(JpegEncoderConfig config, std::unique_ptr<Compressor> compressor);
  Result<EncodedJpeg> encode_nv24(std::span<const std::uint8_t> src, std::uint32_t stride,
                                  std::uint64_t sequence);
  Result<EncodedJpeg> take_output(unsigned long size, std::uint64_t sequence);

  JpegEncoderConfig config_;
  std::unique_ptr<Compressor> compressor_;
  std::vector<std::uint8_t> i420_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> bgra_;  // made on the first NV24 frame: 4 bytes a pixel
  std::uint32_t frame_count_ = 0;
};

inline Result<JpegEncoder> create_jpeg_encoder(JpegEncoderConfig config) {
  return JpegEncoder::create(config);
}

}  // namespace tessery::video::codec
