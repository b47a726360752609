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

// The same conversions for sources whose lines are `src_stride` bytes long (padded lines): a
// stride shorter than one line of pixels, or a source shorter than stride x h bytes (NV12:
// x 3/2, its chroma plane at stride x h with lines of the same stride), is BufferTooSmall.
YuvResult libyuv_nv12_to_i420(ConstBytes src, std::int32_t src_stride, MutBytes dst,
                              std::int32_t w, std::int32_t h);
YuvResult libyuv_yuy2_to_i420(ConstBytes src, std::int32_t src_stride, MutBytes dst,
                              std::int32_t w, std::int32_t h);
YuvResult libyuv_rgb24_to_i420(ConstBytes src, std::int32_t src_stride, MutBytes dst,
                               std::int32_t w, std::int32_t h);
YuvResult libyuv_raw_to_i420(ConstBytes src, std::int32_t src_stride, MutBytes dst,
                             std::int32_t w, std::int32_t h);

/// Splits an interleaved plane of `w` U,V pairs per line (lines of `src_stride` bytes) and `h`
/// lines into two tightly packed w x h planes. Odd sizes are fine here.
YuvResult libyuv_split_uv_plane(ConstBytes src_uv, std::int32_t src_stride, MutBytes u, MutBytes v,
                                std::int32_t w, std::int32_t h);
/// BT.709 4:4:4 planes to libyuv's ARGB (B,G,R,A bytes in memory), lines of w x 4 bytes; odd
/// sizes are fine here.
YuvResult libyuv_h444_to_argb(ConstBytes y, std::int32_t y_stride, ConstBytes u,
                              std::int32_t u_stride, ConstBytes v, std::int32_t v_stride,
                              MutBytes argb, std::int32_t w, std::int32_t h);

}  // namespace tessery::video::codec
