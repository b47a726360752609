#include "video/codec/pixel_converter.hpp"

#include "utils/log.hpp"

#include <libyuv.h>

#include <fmt/format.h>

#include <cstring>

namespace tessery::video::codec {
namespace {

using PF = PixelFormat;

std::size_t nv12_len(std::size_t w, std::size_t h) { return w * h + (w * h) / 2; }
std::size_t i420_len(std::size_t w, std::size_t h) {
  std::size_t c = w * h;
  return c + 2 * (c / 4);
}

AppError video(std::string text) { return AppError::video(std::move(text)); }
std::string_view fmt_name(PF f) { return pixel_format_name(f); }

}  // namespace

PixelConverter::PixelConverter(PF source, PF target, std::uint32_t w, std::uint32_t h)
    : source_(source), target_(target), width_(w), height_(h) {
  std::size_t c = std::size_t{w} * h;
  if (target == PF::Nv12) {
    output_.assign(nv12_len(w, h), 0);
  } else {
    output_.assign(i420_len(w, h), 0);
    if (c > 0) scratch_.assign(2 * c, 0);
  }
}

PixelConverter PixelConverter::yuyv_to_nv12(std::uint32_t w, std::uint32_t h) { return {PF::Yuyv, PF::Nv12, w, h}; }
PixelConverter PixelConverter::nv21_to_nv12(std::uint32_t w, std::uint32_t h) { return {PF::Nv21, PF::Nv12, w, h}; }
PixelConverter PixelConverter::nv16_to_nv12(std::uint32_t w, std::uint32_t h) { return {PF::Nv16, PF::Nv12, w, h}; }
PixelConverter PixelConverter::nv24_to_nv12(std::uint32_t w, std::uint32_t h) { return {PF::Nv24, PF::Nv12, w, h}; }
PixelConverter PixelConverter::yuv420p_to_nv12(std::uint32_t w, std::uint32_t h) { return {PF::Yuv420, PF::Nv12, w, h}; }
PixelConverter PixelConverter::rgb24_to_nv12(std::uint32_t w, std::uint32_t h) { return {PF::Rgb24, PF::Nv12, w, h}; }
PixelConverter PixelConverter::bgr24_to_nv12(std::uint32_t w, std::uint32_t h) { return {PF::Bgr24, PF::Nv12, w, h}; }
PixelConverter PixelConverter::to_yuv420p(PF source, std::uint32_t w, std::uint32_t h) {
  return {source, PF::Yuv420, w, h};
}

Result<std::span<const std::uint8_t>> PixelConverter::convert(std::span<const std::uint8_t> in) {
  auto r = target_ == PF::Nv12 ? to_nv12(in) : to_i420(in);
  if (!r) return fail(std::move(r.error()));
  return std::span<const std::uint8_t>{output_};
}

Result<void> PixelConverter::to_nv12(std::span<const std::uint8_t> in) {
  const auto w = static_cast<std::int32_t>(width_), h = static_cast<std::int32_t>(height_);
  const std::size_t wh = std::size_t{width_} * height_;
  auto yuv_fail = [](YuvError e) { return fail(video("libyuv NV12 conversion failed: " + e.text())); };
  auto check = [&](std::size_t need_in) -> std::optional<YuvError> {
    if (w % 2 || h % 2) return YuvError{YuvError::Kind::InvalidDimensions};
    if (in.size() < need_in || output_.size() < nv12_len(width_, height_))
      return YuvError{YuvError::Kind::BufferTooSmall};
    return std::nullopt;
  };
  std::uint8_t* y = output_.data();
  std::uint8_t* uv = y + wh;
  switch (source_) {
    case PF::Yuyv: {
      if (auto e = check(2 * wh)) return yuv_fail(*e);
      if (int r = libyuv::YUY2ToNV12(in.data(), 2 * w, y, w, uv, w, w, h))
        return yuv_fail({YuvError::Kind::ConversionFailed, r});
      return {};
    }
    case PF::Nv21: {
      if (auto e = check(nv12_len(width_, height_))) return yuv_fail(*e);
      if (int r = libyuv::NV21ToNV12(in.data(), w, in.data() + wh, w, y, w, uv, w, w, h))
        return yuv_fail({YuvError::Kind::ConversionFailed, r});
      return {};
    }
    case PF::Nv16: {
      if (in.size() < 2 * wh) return fail(video(fmt::format("NV16 data too small: {} < {}", in.size(), 2 * wh)));
      std::memcpy(y, in.data(), wh);
      const std::uint8_t* c = in.data() + wh;
      for (std::size_t r = 0; r < height_ / 2; ++r)
        for (std::size_t j = 0; j < width_; ++j)
          uv[r * width_ + j] = static_cast<std::uint8_t>(
              (c[(2 * r) * width_ + j] + c[(2 * r + 1) * width_ + j]) >> 1);
      return {};
    }
    case PF::Nv24: {
      if (in.size() < 3 * wh) return fail(video(fmt::format("NV24 data too small: {} < {}", in.size(), 3 * wh)));
      std::memcpy(y, in.data(), wh);
      const std::uint8_t* c = in.data() + wh;
      const std::size_t row = 2 * std::size_t{width_};
      for (std::size_t r = 0; r < height_ / 2; ++r) {
        const std::uint8_t* a = c + (2 * r) * row;
        const std::uint8_t* b = a + row;
        std::uint8_t* out = uv + r * width_;
        for (std::size_t i = 0; i < width_ / 2; ++i) {
          out[2 * i] = static_cast<std::uint8_t>((a[4 * i] + a[4 * i + 2] + b[4 * i] + b[4 * i + 2]) >> 2);
          out[2 * i + 1] =
              static_cast<std::uint8_t>((a[4 * i + 1] + a[4 * i + 3] + b[4 * i + 1] + b[4 * i + 3]) >> 2);
        }
      }
      return {};
    }
    case PF::Yuv420: {
      if (auto r = libyuv_i420_to_nv12(in, output_, w, h); !r) return yuv_fail(r.error());
      return {};
    }
    case PF::Rgb24:
    case PF::Bgr24: {
      // libyuv has no direct 24-bit RGB to NV12 here: through a temporary I420 frame.
      if (auto e = check(3 * wh)) return yuv_fail(*e);
      std::vector<std::uint8_t> i420(i420_len(width_, height_), 0);
      auto r = source_ == PF::Rgb24 ? libyuv_raw_to_i420(in, i420, w, h) : libyuv_rgb24_to_i420(in, i420, w, h);
      if (!r) return yuv_fail(r.error());
      if (auto n = libyuv_i420_to_nv12(i420, output_, w, h); !n) return yuv_fail(n.error());
      return {};
    }
    default:
      return fail(video(fmt::format("Unsupported conversion to NV12: {}", fmt_name(source_))));
  }
}

Result<void> PixelConverter::to_i420(std::span<const std::uint8_t> in) {
  if (target_ != PF::Yuv420)
    return fail(video(fmt::format("Unsupported conversion: {} → {}", fmt_name(source_), fmt_name(target_))));
  const auto w = static_cast<std::int32_t>(width_), h = static_cast<std::int32_t>(height_);
  const std::size_t wh = std::size_t{width_} * height_;
  const std::size_t hw = width_ / 2;
  auto lib_fail = [](YuvError e) { return fail(video("libyuv conversion failed: " + e.text())); };
  auto check = [&](std::size_t need_in) -> std::optional<YuvError> {
    if (w % 2 || h % 2) return YuvError{YuvError::Kind::InvalidDimensions};
    if (in.size() < need_in || output_.size() < i420_len(width_, height_))
      return YuvError{YuvError::Kind::BufferTooSmall};
    return std::nullopt;
  };
  std::uint8_t* oy = output_.data();
  std::uint8_t* ou = oy + wh;
  std::uint8_t* ov = ou + wh / 4;
  switch (source_) {
    case PF::Yuyv:
      if (auto r = libyuv_yuy2_to_i420(in, output_, w, h); !r) return lib_fail(r.error());
      return {};
    case PF::Yvyu: {
      // Not in libyuv: Y0 V Y1 U groups, chroma averaged over each row pair.
      if (auto e = check(2 * wh)) return lib_fail(*e);
      const std::size_t row = 2 * std::size_t{width_};
      for (std::size_t r = 0; r < height_ / 2; ++r) {
        const std::uint8_t* a = in.data() + (2 * r) * row;
        const std::uint8_t* b = a + row;
        for (std::size_t g = 0; g < hw; ++g) {
          const std::uint8_t* pa = a + 4 * g;
          const std::uint8_t* pb = b + 4 * g;
          oy[(2 * r) * width_ + 2 * g] = pa[0];
          oy[(2 * r) * width_ + 2 * g + 1] = pa[2];
          oy[(2 * r + 1) * width_ + 2 * g] = pb[0];
          oy[(2 * r + 1) * width_ + 2 * g + 1] = pb[2];
          ou[r * hw + g] = static_cast<std::uint8_t>((pa[3] + pb[3]) >> 1);
          ov[r * hw + g] = static_cast<std::uint8_t>((pa[1] + pb[1]) >> 1);
        }
      }
      return {};
    }
    case PF::Uyvy: {
      if (auto e = check(2 * wh)) return lib_fail(*e);
      if (int r = libyuv::UYVYToI420(in.data(), 2 * w, oy, w, ou, w / 2, ov, w / 2, w, h))
        return lib_fail({YuvError::Kind::ConversionFailed, r});
      return {};
    }
    case PF::Nv12:
      if (auto r = libyuv_nv12_to_i420(in, output_, w, h); !r) return lib_fail(r.error());
      return {};
    case PF::Nv21: {
      if (auto e = check(nv12_len(width_, height_))) return lib_fail(*e);
      if (int r = libyuv::NV21ToI420(in.data(), w, in.data() + wh, w, oy, w, ou, w / 2, ov, w / 2, w, h))
        return lib_fail({YuvError::Kind::ConversionFailed, r});
      return {};
    }
    case PF::Nv16: {
      if (in.size() < 2 * wh) return fail(video(fmt::format("NV16 data too small: {} < {}", in.size(), 2 * wh)));
      if (hw == 0 || h == 0) return fail(video("libyuv NV16 split failed: Invalid dimensions (must be even)"));
      if (scratch_.size() < wh) return fail(video("libyuv NV16 split failed: Buffer too small"));
      std::uint8_t* su = scratch_.data();
      std::uint8_t* sv = su + wh / 2;
      libyuv::SplitUVPlane(in.data() + wh, w, su, static_cast<int>(hw), sv, static_cast<int>(hw),
                           static_cast<int>(hw), h);
      if (auto r = libyuv_i422_to_i420(in.data(), w, su, static_cast<int>(hw), sv, static_cast<int>(hw),
                                       output_, w, h);
          !r)
        return fail(video("libyuv NV16→I420 failed: " + r.error().text()));
      return {};
    }
    case PF::Nv24: {
      if (in.size() < 3 * wh) return fail(video(fmt::format("NV24 data too small: {} < {}", in.size(), 3 * wh)));
      if (w < 1 || h < 1) return fail(video("libyuv NV24 split failed: Invalid dimensions (must be even)"));
      if (scratch_.size() < 2 * wh) return fail(video("libyuv NV24 split failed: Buffer too small"));
      std::uint8_t* su = scratch_.data();
      std::uint8_t* sv = su + wh;
      libyuv::SplitUVPlane(in.data() + wh, 2 * w, su, w, sv, w, w, h);
      if (auto r = libyuv_i444_to_i420(in.data(), w, su, w, sv, w, output_, w, h); !r)
        return fail(video("libyuv NV24→I420 failed: " + r.error().text()));
      return {};
    }
    case PF::Yuv420:
    case PF::Yvu420: {
      if (in.size() < output_.size())
        return fail(video(fmt::format("Input buffer too small: {} < {}", in.size(), output_.size())));
      if (source_ == PF::Yuv420) {
        std::memcpy(oy, in.data(), output_.size());
      } else {
        std::size_t q = wh / 4;
        std::memcpy(oy, in.data(), wh);
        std::memcpy(ou, in.data() + wh + q, q);
        std::memcpy(ov, in.data() + wh, q);
      }
      return {};
    }
    case PF::Rgb24:
      if (auto r = libyuv_raw_to_i420(in, output_, w, h); !r) return lib_fail(r.error());
      return {};
    case PF::Bgr24:
      if (auto r = libyuv_rgb24_to_i420(in, output_, w, h); !r) return lib_fail(r.error());
      return {};
    default:
      return fail(video(fmt::format("Unsupported conversion: {} → {}", fmt_name(source_), fmt_name(target_))));
  }
}

MjpegDecoder::MjpegDecoder(std::int32_t width, std::int32_t height)
    : width_(width), height_(height) {
  std::int64_t wh = std::int64_t{std::max(width, 0)} * std::max(height, 0);
  nv12_buffer_.assign(static_cast<std::size_t>(wh + wh / 2), 0);
}

Result<std::span<const std::uint8_t>> MjpegDecoder::decode(std::span<const std::uint8_t> jpeg) {
  if (!header_checked_) {
    int w = 0, h = 0;
    if (int r = libyuv::MJPGSize(jpeg.data(), jpeg.size(), &w, &h))
      return fail(video("libyuv MJPEG header read failed: " +
                        YuvError{YuvError::Kind::ConversionFailed, r}.text()));
    if (w != width_ || h != height_)
      return fail(video(fmt::format("libyuv MJPEG size mismatch: {}x{} (expected {}x{})", w, h,
                                    width_, height_)));
    header_checked_ = true;
  }
  auto failed = [](YuvError e) { return fail(video("libyuv MJPEG->NV12 failed: " + e.text())); };
  if (width_ % 2 || height_ % 2) return failed({YuvError::Kind::InvalidDimensions});
  std::size_t wh = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  if (nv12_buffer_.size() < 3 * wh / 2) return failed({YuvError::Kind::BufferTooSmall});
  if (int r = libyuv::MJPGToNV12(jpeg.data(), jpeg.size(), nv12_buffer_.data(), width_,
                                 nv12_buffer_.data() + wh, width_, width_, height_, width_, height_))
    return failed({YuvError::Kind::ConversionFailed, r});
  return std::span<const std::uint8_t>{nv12_buffer_};
}

bool copy_strided_rows(std::span<const std::uint8_t> src, std::size_t so, std::size_t ss,
                       std::span<std::uint8_t> dst, std::size_t d_off, std::size_t ds,
                       std::size_t row_length, std::size_t rows) {
  for (std::size_t r = 0; r < rows; ++r) {
    if (so + row_length > src.size() || d_off + row_length > dst.size()) return false;
    std::memcpy(dst.data() + d_off, src.data() + so, row_length);
    so += ss;
    d_off += ds;
  }
  return true;
}

std::optional<std::string> stride_compaction_error(PixelFormat format, std::size_t length,
                                                   std::size_t needed, std::uint32_t stride) {
  if (length >= needed) return std::nullopt;
  return fmt::format("{} frame too small for stride compaction: {} < {} (stride={})",
                     fmt_name(format), length, needed, stride);
}

Result<std::optional<std::vector<std::uint8_t>>> compact_strided_frame(
    PixelFormat format, std::span<const std::uint8_t> data, std::uint32_t width,
    std::uint32_t height, std::uint32_t stride) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  if (width == 0 || height == 0 || stride == 0 || is_compressed(format)) return Out{};
  const std::size_t w = width, h = height, s = stride;
  std::size_t compact = 0, row_bytes = w;
  switch (format) {
    case PF::Yuyv: case PF::Yvyu: case PF::Uyvy: case PF::Nv16: case PF::Rgb565:
      compact = 2 * w * h;
      row_bytes = format == PF::Nv16 ? w : 2 * w;
      break;
    case PF::Nv12: case PF::Nv21: case PF::Yuv420: case PF::Yvu420:
      compact = 3 * w * h / 2;
      break;
    case PF::Nv24: compact = 3 * w * h; break;
    case PF::Rgb24: case PF::Bgr24:
      compact = 3 * w * h;
      row_bytes = 3 * w;
      break;
    case PF::Grey: compact = w * h; break;
    default: return Out{};
  }
  if (data.size() == compact) return Out{};
  // A stride shorter than a row would make every row copy read into the next one and past the
  // end of the frame.
  if (s < row_bytes)
    return fail(video(fmt::format("{} frame stride too small for its width: {} < {} (width={})",
                                  fmt_name(format), s, row_bytes, w)));
  std::size_t needed = 0;
  switch (format) {
    case PF::Nv12: case PF::Nv21: needed = s * h + s * h / 2; break;
    case PF::Nv16: needed = 2 * s * h; break;
    case PF::Nv24: needed = 3 * s * h; break;
    case PF::Yuv420: case PF::Yvu420: {
      std::size_t c = (s / 2) * h;
      needed = s * h + 2 * (c / 2);
      break;
    }
    default: needed = s * h; break;
  }
  if (auto e = stride_compaction_error(format, data.size(), needed, stride)) return fail(video(*e));
  std::vector<std::uint8_t> out(compact, 0);
  bool ok = true;
  switch (format) {
    case PF::Yuyv: case PF::Yvyu: case PF::Uyvy: case PF::Rgb565:
      ok = copy_strided_rows(data, 0, s, out, 0, 2 * w, 2 * w, h);
      break;
    case PF::Nv12: case PF::Nv21:
      ok = copy_strided_rows(data, 0, s, out, 0, w, w, h) &&
           copy_strided_rows(data, s * h, s, out, w * h, w, w, h / 2);
      break;
    case PF::Nv16:
      ok = copy_strided_rows(data, 0, s, out, 0, w, w, h) &&
           copy_strided_rows(data, s * h, s, out, w * h, w, w, h);
      break;
    case PF::Nv24:
      ok = copy_strided_rows(data, 0, s, out, 0, w, w, h) &&
           copy_strided_rows(data, s * h, 2 * s, out, w * h, 2 * w, 2 * w, h);
      break;
    case PF::Yuv420: case PF::Yvu420: {
      std::size_t c = (s / 2) * h;
      ok = copy_strided_rows(data, 0, s, out, 0, w, w, h) &&
           copy_strided_rows(data, s * h, s / 2, out, w * h, w / 2, w / 2, h / 2) &&
           copy_strided_rows(data, s * h + c / 2, s / 2, out, w * h + (w / 2) * h / 2, w / 2,
                             w / 2, h / 2);
      break;
    }
    case PF::Rgb24: case PF::Bgr24:
      ok = copy_strided_rows(data, 0, s, out, 0, 3 * w, 3 * w, h);
      break;
    default:
      ok = copy_strided_rows(data, 0, s, out, 0, w, w, h);
      break;
  }
  if (!ok) return fail(AppError::internal("stride compaction left its buffers"));
  utils::get_logger("tessery::video::codec::convert")
      ->trace("Compacted strided {} frame for encoder: {} -> {} bytes (stride={}, width={})",
              fmt_name(format), data.size(), compact, stride, width);
  return Out{std::move(out)};
}

}  // namespace tessery::video::codec
