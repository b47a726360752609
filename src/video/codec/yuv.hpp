#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tessery::video::codec {

/// Failure of a libyuv binding.
struct YuvError {
  enum class Kind { InvalidDimensions, BufferTooSmall, ConversionFailed };
  Kind kind;
  std::int32_t code = 0;  // libyuv's return value for ConversionFailed

  std::string text() const;
  friend bool operator==(const YuvError&, const YuvError&) = default;
};

using YuvResult = std::expected<void, YuvError>;
using ConstBytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

// Thin bindings over libyuv. Each refuses odd sizes, then short buffers, then maps a non-zero
// libyuv result. The I420 destination is Y (w·h), U (w/2·h/2), V, tightly packed.
YuvResult libyuv_i420_to_nv12(ConstBytes src, MutBytes dst, std::int32_t w, std::int32_t h);
YuvResult libyuv_nv12_to_i420(ConstBytes src, MutBytes dst, std::int32_t w, std::int32_t h);
YuvResult libyuv_yuy2_to_i420(ConstBytes src, MutBytes dst, std::int32_t w, std::int32_t h);
/// B,G,R bytes in memory (libyuv's RGB24).
YuvResult libyuv_rgb24_to_i420(ConstBytes src, MutBytes dst, std::int32_t w, std::int32_t h);
/// R,G,B bytes in memory (libyuv's RAW).
YuvResult libyuv_raw_to_i420(ConstBytes src, MutBytes dst, std::int32_t w, std::int32_t h);
YuvResult libyuv_i422_to_i420(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* u,
                              std::int32_t u_stride, const std::uint8_t* v, std::int32_t v_stride,
                              MutBytes dst, std::int32_t w, std::int32_t h);
YuvResult libyuv_i444_to_i420(const std::uint8_t* y, std::int32_t y_stride, const std::uint8_t* u,
                              std::int32_t u_stride, const std::uint8_t* v, std::int32_t v_stride,
                              MutBytes dst, std::int32_t w, std::int32_t h);

}  // namespace tessery::video::codec
