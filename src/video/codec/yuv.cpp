/*
 * Puts size checks in front of libyuv conversions and turns their return codes into YuvResult.
 * Overloads without a stride work out the length of a packed line and forward to the stride
 * versions, except I420 to NV12, which does its own checks. Dimensions are checked before buffer
 * sizes, because the size arithmetic is only meaningful for valid dimensions. The functions keep
 * no state, and the caller owns the buffers.
 */
#include "video/codec/yuv.hpp"

#include <libyuv.h>

#include <fmt/format.h>

namespace tessery::video::codec {
namespace {

std::unexpected<YuvError> err(YuvError::Kind k, std::int32_t code = 0) {
  return std::unexpected(YuvError{k, code});
}

// A negative size would make libyuv flip the picture and our size checks pass on nothing.
bool odd(std::int32_t w, std::int32_t h) { return w % 2 != 0 || h % 2 != 0 || w < 0 || h < 0; }
// A negative value becomes 0 instead of a huge unsigned number. A required size of 0 fits any
// buffer, so callers must refuse negative dimensions and strides themselves.
std::size_t sz(std::int64_t v) { return v < 0 ? 0 : static_cast<std::size_t>(v); }
// Takes 64-bit arguments because 3 * w * h outgrows 32 bits at 32768x32768. A 4x2 picture needs 12
// bytes: 8 of Y and 4 of interleaved U and V.
std::size_t nv12_size(std::int64_t w, std::int64_t h) { return sz(3 * w * h / 2); }
// For even sizes this equals the NV12 size: 4x2 gives 8 + 2 * (2 * 1) = 12.
std::size_t i420_size(std::int64_t w, std::int64_t h) { return sz(w * h + 2 * ((w / 2) * (h / 2))); }

struct I420Planes {
  std::uint8_t *y, *u, *v;
};
// Checks nothing, so call it only after dst has passed the i420_size test. For 4x2, U starts at
// byte 8, V at byte 10, and the picture ends at 12.
I420Planes planes(MutBytes dst, std::int64_t w, std::int64_t h) {
  std::uint8_t* y = dst.data();
  std::uint8_t* u = y + w * h;
  return {y, u, u + (w / 2) * (h / 2)};
}

YuvResult done(int ret) {
  if (ret != 0) return err(YuvError::Kind::ConversionFailed, ret);
  return {};
}

}  // namespace

std::string YuvError::text() const {
  switch (kind) {
    case Kind::InvalidDimensions: return "Invalid dimensions (must be even)";
    case Kind::BufferTooSmall: return "Buffer too small";
    // Leaves the switch, since this text has to include libyuv's code.
    case Kind::ConversionFailed: break;
  }
  return fmt::format("Conversion failed with code {}", code);
}

YuvResult libyuv_i420_to_nv12(ConstBytes src, MutBytes dst, std::int32_t w, std::int32_t h) {
  if (odd(w, h)) return err(YuvError::Kind::InvalidDimensions);
  if (src.size() < i420_size(w, h) || dst.size() < nv12_size(w, h))
    return err(YuvError::Kind::BufferTooSmall);
  const std::uint8_t* y = src.data();
  const std::uint8_t* u = y + std::int64_t{w} * h;
  const std::uint8_t* v = u + std::int64_t{w / 2} * (h / 2);
  // The interleaved chroma line holds w / 2 pairs of two bytes, so its stride is w again. It
  // starts right behind the w * h luma bytes.
  return done(libyuv::I420ToNV12(y, w, u, w / 2, v, w / 2, dst.data(), w,
                                 dst.data() + std::int64_t{w} * h, w, w, h));
}

YuvResult libyuv_nv12_to_i420(ConstBytes src, MutBytes dst, std::int32_t w, std::int32_t h) {
  return libyuv_nv12_to_i420(src, w, dst, w, h);
}

YuvResult libyuv_yuy2_to_i420(ConstBytes src, MutBytes dst, std::int32_t w, std::int32_t h) {
  // YUY2 stores two pixels in four bytes, so a packed line is 2 * w bytes long.
  return libyuv_yuy2_to_i420(src, 2 * w, dst, w, h);
}

YuvResult libyuv_rgb24_to_i420(ConstBytes src, MutBytes dst, std::int32_t w, std::int32_t h) {
  return libyuv_rgb24_to_i420(src, 3 * w, dst, w, h);
}

YuvResult libyuv_raw_to_i420(ConstBytes src, MutBytes dst, std::int32_t w, std::int32_t h) {
  return libyuv_raw_to_i420(src, 3 * w, dst, w, h);
}

YuvResult libyuv_nv12_to_i420(ConstBytes src, std::int32_t stride, MutBytes dst, std::int32_t w,
                              std::int32_t h) {
  if (odd(w, h)) return err(YuvError::Kind::InvalidDimensions);
  // The size is computed from the stride, so padding counts in both planes: stride 6 and height 4
  // need 36 source bytes, even if w is 4. The test stride < w also refuses negative strides.
  if (stride < w || src.size() < nv12_size(stride, h) || dst.size() < i420_size(w, h))
    return err(YuvError::Kind::BufferTooSmall);
  auto p = planes(dst, w, h);
  // The source chroma starts after stride * h bytes, not w * h. The destination has no padding, so
  // its strides are w and w / 2.
  return done(libyuv::NV12ToI420(src.data(), stride, src.data() + std::int64_t{stride} * h, stride,
                                 p.y, w, p.u, w / 2, p.v, w / 2, w, h));
}

YuvResult libyuv_yuy2_to_i420(ConstBytes src, std::int32_t stride, MutBytes dst, std::int32_t w,
                              std::int32_t h) {
  if (odd(w, h)) return err(YuvError::Kind::InvalidDimensions);
  // 2LL widens the product to 64 bits, so a large w cannot wrap around and let a short stride
  // pass.
  if (stride < 2LL * w || src.size() < sz(std::int64_t{stride} * h) || dst.size() < i420_size(w, h))
    return err(YuvError::Kind::BufferTooSmall);
  auto p = planes(dst, w, h);
  return done(libyuv::YUY2ToI420(src.data(), stride, p.y, w, p.u, w / 2, p.v, w / 2, w, h));
}

YuvResult libyuv_rgb24_to_i420(ConstBytes src, std::int32_t stride, MutBytes dst, std::int32_t w,
                               std::int32_t h) {
  if (odd(w, h)) return err(YuvError::Kind::InvalidDimensions);
  if (stride < 3LL * w || src.size() < sz(std::int64_t{stride} * h) || dst.size() < i420_size(w, h))
    return err(YuvError::Kind::BufferTooSmall);
  auto p = planes(dst, w, h);
  // RGB24 and RAW differ only in byte order, so the checks here match those of the RAW version.
  // Swapping the two calls would exchange red and blue.
  return done(libyuv::RGB24ToI420(src.data(), stride, p.y, w, p.u, w / 2, p.v, w / 2, w, h));
}

YuvResult libyuv_raw_to_i420(ConstBytes src, std::int32_t stride, MutBytes dst, std::int32_t w,
                             std::int32_t h) {
  if (odd(w, h)) return err(YuvError::Kind::InvalidDimensions);
  if (stride < 3LL * w || src.size() < sz(std::int64_t{stride} * h) || dst.size() < i420_size(w, h))
    return err(YuvError::Kind::BufferTooSmall);
  auto p = planes(dst, w, h);
  return done(libyuv::RAWToI420(src.data(), stride, p.y, w, p.u, w / 2, p.v, w / 2, w, h));
}

// Here w counts U,V pairs, not pixels, so odd values are valid: w = 3 and h = 1 read 6 bytes and
// write 3 to each output.
YuvResult libyuv_split_uv_plane(ConstBytes src_uv, std::int32_t stride, MutBytes u, MutBytes v,
                                std::int32_t w, std::int32_t h) {
  if (w < 0 || h < 0) return err(YuvError::Kind::InvalidDimensions);
  std::size_t plane = sz(std::int64_t{w} * h);
  if (stride < 2LL * w || src_uv.size() < sz(std::int64_t{stride} * h) || u.size() < plane ||
      v.size() < plane)
    return err(YuvError::Kind::BufferTooSmall);
  // SplitUVPlane returns nothing, so there is no code to map and success is reported directly.
  libyuv::SplitUVPlane(src_uv.data(), stride, u.data(), w, v.data(), w, w, h);
  return {};
}

YuvResult libyuv_h444_to_argb(ConstBytes y, std::int32_t ys, ConstBytes u, std::int32_t us,
                              ConstBytes v, std::int32_t vs, MutBytes argb, std::int32_t w,
                              std::int32_t h) {
  if (w < 0 || h < 0) return err(YuvError::Kind::InvalidDimensions);
  // In 4:4:4 each plane has a sample for every pixel, so one test with line length w serves all
  // three, and odd sizes need no rounding.
  auto fits = [h](ConstBytes plane, std::int32_t stride, std::int32_t line) {
    return stride >= line && plane.size() >= sz(std::int64_t{stride} * h);
  };
  if (!fits(y, ys, w) || !fits(u, us, w) || !fits(v, vs, w) || argb.size() < sz(4LL * w * h))
    return err(YuvError::Kind::BufferTooSmall);
  return done(libyuv::H444ToARGB(y.data(), ys, u.data(), us, v.data(), vs, argb.data(), 4 * w, w, h));
}

// The sources are bare pointers without lengths, so only the destination can be checked. The
// caller must make sure that each plane covers its stride for h lines. U and V are half as wide as
// Y but have its full height.
YuvResult libyuv_i422_to_i420(const std::uint8_t* y, std::int32_t ys, const std::uint8_t* u,
                              std::int32_t us, const std::uint8_t* v, std::int32_t vs, MutBytes dst,
                              std::int32_t w, std::int32_t h) {
  if (odd(w, h)) return err(YuvError::Kind::InvalidDimensions);
  if (dst.size() < i420_size(w, h)) return err(YuvError::Kind::BufferTooSmall);
  auto p = planes(dst, w, h);
  return done(libyuv::I422ToI420(y, ys, u, us, v, vs, p.y, w, p.u, w / 2, p.v, w / 2, w, h));
}

// As with 4:2:2, the caller answers for the source planes. Here U and V have the full width and
// height of Y, and libyuv scales them down to the half-size planes of dst.
YuvResult libyuv_i444_to_i420(const std::uint8_t* y, std::int32_t ys, const std::uint8_t* u,
                              std::int32_t us, const std::uint8_t* v, std::int32_t vs, MutBytes dst,
                              std::int32_t w, std::int32_t h) {
  if (odd(w, h)) return err(YuvError::Kind::InvalidDimensions);
  if (dst.size() < i420_size(w, h)) return err(YuvError::Kind::BufferTooSmall);
  auto p = planes(dst, w, h);
  return done(libyuv::I444ToI420(y, ys, u, us, v, vs, p.y, w, p.u, w / 2, p.v, w / 2, w, h));
}

}  // namespace tessery::video::codec
