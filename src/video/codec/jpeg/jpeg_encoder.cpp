#include "video/codec/jpeg/jpeg_encoder.hpp"

#include "video/codec/yuv.hpp"

#include <turbojpeg.h>

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace tessery::video::codec {

// TurboJPEG 2.1 takes quality and subsampling per call; the handle only compresses.
struct JpegEncoder::Compressor {
  tjhandle handle = nullptr;
  unsigned char* output = nullptr;  // tjBufSize() bytes: never reallocated by the library
  unsigned long capacity = 0;

  ~Compressor() {
    if (output) tjFree(output);
    if (handle) tjDestroy(handle);
  }
  std::string error() const { return tjGetErrorStr2(handle); }
};

namespace {

// TurboJPEG's own limit; it also keeps every size product below 64 bits.
constexpr std::uint32_t kMaxSide = 65535;

std::unexpected<AppError> video_error(std::string text) {
  return std::unexpected(AppError::video(std::move(text)));
}

std::span<const std::uint8_t> as_u8(std::span<const std::byte> data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

}  // namespace

JpegEncoder::JpegEncoder(JpegEncoderConfig config, std::unique_ptr<Compressor> compressor)
    : config_(config), compressor_(std::move(compressor)) {}
JpegEncoder::JpegEncoder(JpegEncoder&&) noexcept = default;
JpegEncoder& JpegEncoder::operator=(JpegEncoder&&) noexcept = default;
JpegEncoder::~JpegEncoder() = default;

Result<JpegEncoder> JpegEncoder::create(JpegEncoderConfig config) {
  if (config.width == 0 || config.height == 0 || config.width > kMaxSide ||
      config.height > kMaxSide)
    return video_error(fmt::format("Failed to create turbojpeg compressor: invalid size {}x{}",
                                   config.width, config.height));
  auto compressor = std::make_unique<Compressor>();
  compressor->handle = tjInitCompress();
  if (!compressor->handle)
    return video_error(
        fmt::format("Failed to create turbojpeg compressor: {}", tjGetErrorStr2(nullptr)));
  compressor->capacity =
      tjBufSize(static_cast<int>(config.width), static_cast<int>(config.height), TJSAMP_420);
  compressor->output = compressor->capacity == static_cast<unsigned long>(-1)
                           ? nullptr
                           : tjAlloc(static_cast<int>(compressor->capacity));
  if (!compressor->output)
    return video_error(fmt::format("Failed to create turbojpeg compressor: no memory for {}x{}",
                                   config.width, config.height));
  std::uint64_t w = config.width, h = config.height;
  JpegEncoder encoder{config, std::move(compressor)};
  try {
    encoder.i420_.assign(w * h + 2 * ((w / 2) * (h / 2)), 0);
    encoder.scratch_.assign(w * h * 2, 0);
  } catch (const std::bad_alloc&) {
    return video_error(
        fmt::format("Failed to create turbojpeg compressor: no memory for {}x{}", w, h));
  }
  encoder.config_.quality = 0;
  if (auto set = encoder.set_quality(config.quality); !set) return std::unexpected(set.error());
  return encoder;
}

Result<void> JpegEncoder::set_quality(std::uint32_t quality) {
  config_.quality = quality;
  return {};
}

Result<EncodedJpeg> JpegEncoder::take_output(unsigned long size, std::uint64_t sequence) {
  const auto* begin = reinterpret_cast<const std::byte*>(compressor_->output);
  EncodedJpeg jpeg;
  jpeg.data.assign(begin, begin + std::min(size, compressor_->capacity));
  jpeg.encoded_at = std::chrono::steady_clock::now();
  jpeg.sequence = sequence;
  ++frame_count_;
  return jpeg;
}

Result<EncodedJpeg> JpegEncoder::encode_i420_to_jpeg(std::uint64_t sequence) {
  int w = static_cast<int>(config_.width), h = static_cast<int>(config_.height);
  const unsigned char* planes[3] = {
      i420_.data(), i420_.data() + std::size_t(w) * h,
      i420_.data() + std::size_t(w) * h + std::size_t(w / 2) * (h / 2)};
  int strides[3] = {w, w / 2, w / 2};
  unsigned long size = compressor_->capacity;
  unsigned char* out = compressor_->output;
  int rc =
      tjCompressFromYUVPlanes(compressor_->handle, planes, w, strides, h, TJSAMP_420, &out, &size,
                              static_cast<int>(std::min(config_.quality, 100u)), TJFLAG_NOREALLOC);
  if (rc != 0) return video_error(fmt::format("JPEG compression failed: {}", compressor_->error()));
  return take_output(size, sequence);
}

Result<EncodedJpeg> JpegEncoder::encode(std::span<const std::byte> data, std::uint32_t stride,
                                        PixelFormat format, std::uint64_t sequence) {
  const std::uint64_t w = config_.width, h = config_.height;
  const auto src = as_u8(data);
  const auto name = pixel_format_name(format);
  // Lines are `line` bytes of pixels; a driver may pad them to `stride`.
  auto check = [&](std::string_view label, std::uint64_t line,
                   std::uint64_t planes_x2) -> Result<std::uint64_t> {
    std::uint64_t s = stride == 0 ? line : stride;
    if (s < line)
      return video_error(fmt::format("{} line stride too small: {} < {}", label, s, line));
    std::uint64_t need = s * h * planes_x2 / 2;
    if (src.size() < need)
      return video_error(fmt::format("{} data too small: {} < {}", label, src.size(), need));
    return s;
  };
  auto to_i420 = [&](std::string_view label, std::string_view lib,
                     YuvResult converted) -> Result<EncodedJpeg> {
    if (!converted)
      return video_error(fmt::format("libyuv {}→I420 failed: {}", lib, converted.error().text()));
    auto jpeg = encode_i420_to_jpeg(sequence);
    if (!jpeg) return video_error(fmt::format("{} encode failed: {}", label, jpeg.error().text()));
    return jpeg;
  };
  const auto iw = static_cast<std::int32_t>(w), ih = static_cast<std::int32_t>(h);

  switch (format) {
    case PixelFormat::Yuyv: {
      auto s = check("YUYV", 2 * w, 2);
      if (!s) return std::unexpected(s.error());
      return to_i420("YUYV", "YUYV",
                     libyuv_yuy2_to_i420(src, static_cast<std::int32_t>(*s), i420_, iw, ih));
    }
    case PixelFormat::Yvyu: {
      auto s = check("YVYU", 2 * w, 2);
      if (!s) return std::unexpected(s.error());
      std::size_t need = *s * h;
      if (scratch_.size() < need) scratch_.resize(need);
      // Y0 V Y1 U becomes Y0 U Y1 V, line by line so that padding never shifts the groups.
      for (std::uint64_t y = 0; y < h; ++y) {
        const std::uint8_t* in = src.data() + y * *s;
        std::uint8_t* out = scratch_.data() + y * *s;
        for (std::uint64_t x = 0; x + 4 <= 2 * w; x += 4) {
          out[x] = in[x];
          out[x + 1] = in[x + 3];
          out[x + 2] = in[x + 2];
          out[x + 3] = in[x + 1];
        }
      }
      return to_i420("YVYU", "YVYU",
                     libyuv_yuy2_to_i420({scratch_.data(), need}, static_cast<std::int32_t>(*s),
                                         i420_, iw, ih));
    }
    case PixelFormat::Nv12: {
      auto s = check("NV12", w, 3);
      if (!s) return std::unexpected(s.error());
      return to_i420("NV12", "NV12",
                     libyuv_nv12_to_i420(src, static_cast<std::int32_t>(*s), i420_, iw, ih));
    }
    case PixelFormat::Nv16: {
      auto s = check("NV16", w, 4);
      if (!s) return std::unexpected(s.error());
      auto stride32 = static_cast<std::int32_t>(*s);
      std::size_t chroma = (w / 2) * h;
      std::span<std::uint8_t> u{scratch_.data(), chroma}, v{scratch_.data() + chroma, chroma};
      auto split = libyuv_split_uv_plane(src.subspan(*s * h, *s * h), stride32, u, v, iw / 2, ih);
      if (!split)
        return video_error(fmt::format("libyuv NV16 split failed: {}", split.error().text()));
      return to_i420("NV16", "NV16",
                     libyuv_i422_to_i420(src.data(), stride32, u.data(), iw / 2, v.data(), iw / 2,
                                         i420_, iw, ih));
    }
    case PixelFormat::Nv24: {
      auto s = check("NV24", w, 6);
      if (!s) return std::unexpected(s.error());
      return encode_nv24(src, static_cast<std::uint32_t>(*s), sequence);
    }
    case PixelFormat::Rgb24: {
      // R,G,B bytes in memory, which libyuv calls RAW.
      auto s = check("RGB", 3 * w, 2);
      if (!s) return std::unexpected(s.error());
      return to_i420("RGB", "RGB24",
                     libyuv_raw_to_i420(src, static_cast<std::int32_t>(*s), i420_, iw, ih));
    }
    case PixelFormat::Bgr24: {
      // B,G,R bytes in memory, which libyuv calls RGB24.
      auto s = check("BGR", 3 * w, 2);
      if (!s) return std::unexpected(s.error());
      return to_i420("BGR", "BGR24",
                     libyuv_rgb24_to_i420(src, static_cast<std::int32_t>(*s), i420_, iw, ih));
    }
    default:
      break;
  }
  return video_error(fmt::format("Unsupported format for JPEG encoding: {}", name));
}

Result<EncodedJpeg> JpegEncoder::encode_nv24(std::span<const std::uint8_t> src,
                                             std::uint32_t stride, std::uint64_t sequence) {
  const std::uint64_t w = config_.width, h = config_.height;
  const auto iw = static_cast<std::int32_t>(w), ih = static_cast<std::int32_t>(h);
  // The chroma plane holds two bytes a pixel, so its lines are twice the luma stride.
  const std::uint64_t luma = std::uint64_t{stride} * h;
  std::span<std::uint8_t> u{scratch_.data(), w * h}, v{scratch_.data() + w * h, w * h};
  auto split = libyuv_split_uv_plane(src.subspan(luma, 2 * luma),
                                     static_cast<std::int32_t>(2 * stride), u, v, iw, ih);
  if (!split) return video_error(fmt::format("libyuv NV24 split failed: {}", split.error().text()));
  try {
    if (bgra_.size() < 4 * w * h) bgra_.resize(4 * w * h);
  } catch (const std::bad_alloc&) {
    return video_error("libyuv NV24(H444)→BGRA failed: no memory");
  }
  auto argb = libyuv_h444_to_argb(src.first(luma), static_cast<std::int32_t>(stride), u, iw, v, iw,
                                  bgra_, iw, ih);
  if (!argb)
    return video_error(fmt::format("libyuv NV24(H444)→BGRA failed: {}", argb.error().text()));
  unsigned long size = compressor_->capacity;
  unsigned char* out = compressor_->output;
  int rc =
      tjCompress2(compressor_->handle, bgra_.data(), iw, iw * 4, ih, TJPF_BGRA, &out, &size,
                  TJSAMP_420, static_cast<int>(std::min(config_.quality, 100u)), TJFLAG_NOREALLOC);
  if (rc != 0)
    return video_error(
        fmt::format("NV24 encode failed: JPEG compression failed: {}", compressor_->error()));
  return take_output(size, sequence);
}

}  // namespace tessery::video::codec
