#pragma once

#include "error.hpp"
#include "video/codec/yuv.hpp"
#include "video/pixel_format.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessery::video::codec {

/// Converts frames of one source layout and size into NV12 or YUV420P (I420), into a buffer
/// made once at construction. Reads its input at its own size, never the frame's.
class PixelConverter {
public:
  static PixelConverter yuyv_to_nv12(std::uint32_t w, std::uint32_t h);
  static PixelConverter nv21_to_nv12(std::uint32_t w, std::uint32_t h);
  static PixelConverter nv16_to_nv12(std::uint32_t w, std::uint32_t h);
  static PixelConverter nv24_to_nv12(std::uint32_t w, std::uint32_t h);
  static PixelConverter yuv420p_to_nv12(std::uint32_t w, std::uint32_t h);
  static PixelConverter rgb24_to_nv12(std::uint32_t w, std::uint32_t h);
  static PixelConverter bgr24_to_nv12(std::uint32_t w, std::uint32_t h);
  static PixelConverter to_yuv420p(PixelFormat source, std::uint32_t w, std::uint32_t h);

  /// The whole output buffer, valid until the next call.
  Result<std::span<const std::uint8_t>> convert(std::span<const std::uint8_t> input);

  PixelFormat source() const { return source_; }
  PixelFormat target() const { return target_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

private:
  PixelConverter(PixelFormat source, PixelFormat target, std::uint32_t w, std::uint32_t h);
  Result<void> to_nv12(std::span<const std::uint8_t> in);
  Result<void> to_i420(std::span<const std::uint8_t> in);

  PixelFormat source_;
  PixelFormat target_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> output_;
  std::vector<std::uint8_t> scratch_;  // YUV420P target: split chroma of NV16 and NV24
};

/// Decodes JPEG frames of one expected size into NV12 with libyuv.
class MjpegDecoder {
public:
  MjpegDecoder(std::int32_t width, std::int32_t height);

  /// The whole NV12 buffer; errors say which step failed.
  Result<std::span<const std::uint8_t>> decode(std::span<const std::uint8_t> jpeg);
  bool header_checked() const { return header_checked_; }

private:
  std::vector<std::uint8_t> nv12_buffer_;
  std::int32_t width_;
  std::int32_t height_;
  bool header_checked_ = false;
};

/// Copies `rows` rows of `row_length` bytes between strided buffers; false (nothing more
/// copied) when a row would leave either buffer.
bool copy_strided_rows(std::span<const std::uint8_t> src, std::size_t src_offset,
                       std::size_t src_stride, std::span<std::uint8_t> dst, std::size_t dst_offset,
                       std::size_t dst_stride, std::size_t row_length, std::size_t rows);

std::optional<std::string> stride_compaction_error(PixelFormat format, std::size_t length,
                                                   std::size_t needed, std::uint32_t stride);

/// Removes line padding: nullopt when the data is used as it is, else the compact frame.
Result<std::optional<std::vector<std::uint8_t>>> compact_strided_frame(
    PixelFormat format, std::span<const std::uint8_t> data, std::uint32_t width,
    std::uint32_t height, std::uint32_t stride);

}  // namespace tessery::video::codec
