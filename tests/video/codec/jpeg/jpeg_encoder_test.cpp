/*
 * Encodes synthetic pictures with JpegEncoder, decodes the result with TurboJPEG and measures how
 * far it is from the source. test_picture makes full-resolution planes, pack lays them out in a
 * camera format with or without line padding, and the decoded planes or pixels are compared by
 * PSNR. The reference is reduced or converted in the same way as the encoder's input, so that a
 * low figure points to a wrong layout and not to lost chroma resolution. The remaining tests pin
 * the refusals, their exact texts and the quality limit.
 */
#include "video/codec/jpeg/jpeg_encoder.hpp"

#include <gtest/gtest.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace tessery::video::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A picture with horizontal and vertical structure and distinct chroma planes, so that sheared
// lines, swapped chroma or swapped colours all show up as a large error.
struct Yuv444 {
  int w, h;
  // Each plane has w * h bytes, chroma included, with no padding.
  Bytes y, u, v;
};

Yuv444 test_picture(int w, int h) {
  Yuv444 p{w, h, Bytes(std::size_t(w) * h), Bytes(std::size_t(w) * h), Bytes(std::size_t(w) * h)};
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      std::size_t i = std::size_t(r) * w + c;
      // Stays within a byte: at width 320 the last column gives 32 + 159 + 40 = 231. The bands of
      // 16 lines add the vertical structure.
      p.y[i] = static_cast<std::uint8_t>(32 + (c * 160) / w + ((r / 16) % 2) * 40);
      p.u[i] = static_cast<std::uint8_t>(40 + (c * 170) / w);
      // V falls from top to bottom while U rises from left to right, so exchanging the two cannot
      // go unnoticed.
      p.v[i] = static_cast<std::uint8_t>(220 - (r * 170) / h);
    }
  return p;
}

// Chroma averaged over 2x2 blocks: what a 4:2:0 JPEG carries.
Bytes subsample(const Bytes& plane, int w, int h) {
  Bytes out(std::size_t(w / 2) * (h / 2));
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      int sum = plane[std::size_t(2 * r) * w + 2 * c] + plane[std::size_t(2 * r) * w + 2 * c + 1] +
                plane[std::size_t(2 * r + 1) * w + 2 * c] +
                plane[std::size_t(2 * r + 1) * w + 2 * c + 1];
      // Adding 2 rounds to nearest: 10, 10, 11 and 11 sum to 42, and 44 / 4 is 11. The sum is an
      // int, so four bytes cannot overflow it.
      out[std::size_t(r) * (w / 2) + c] = static_cast<std::uint8_t>((sum + 2) / 4);
    }
  return out;
}

// Chroma averaged over pairs of columns: 4:2:2.
Bytes halve_columns(const Bytes& plane, int w, int h, int r) {
  Bytes line(std::size_t(w / 2));
  // The added 1 rounds halves up, so 10 and 11 give 11.
  for (int c = 0; c < w / 2; ++c)
    line[c] = static_cast<std::uint8_t>(
        (plane[std::size_t(r) * w + 2 * c] + plane[std::size_t(r) * w + 2 * c + 1] + 1) / 2);
  (void)h;
  return line;
}

constexpr std::uint8_t kPad = 0xE7;  // padding bytes: visible garbage if ever read as pixels

// Packs the picture in `format` with lines of `stride` bytes (0: no padding).
Bytes pack(const Yuv444& p, PixelFormat format, int stride) {
  const int w = p.w, h = p.h;
  // Reads the source plane, whose lines are w bytes long whatever stride the output has.
  auto at = [&](const Bytes& plane, int r, int c) { return plane[std::size_t(r) * w + c]; };
  switch (format) {
    case PixelFormat::Yuyv:
    case PixelFormat::Yvyu: {
      int s = stride ? stride : 2 * w;
      Bytes out(std::size_t(s) * h, kPad);
      for (int r = 0; r < h; ++r) {
        auto u = halve_columns(p.u, w, h, r), v = halve_columns(p.v, w, h, r);
        for (int c = 0; c < w / 2; ++c) {
          // Four bytes carry two pixels: their luma at 0 and 2, and the shared chroma at 1 and 3.
          // The two formats differ only in which of U and V comes first.
          std::uint8_t* o = &out[std::size_t(r) * s + 4 * c];
          o[0] = at(p.y, r, 2 * c);
          o[2] = at(p.y, r, 2 * c + 1);
          o[1] = format == PixelFormat::Yuyv ? u[c] : v[c];
          o[3] = format == PixelFormat::Yuyv ? v[c] : u[c];
        }
      }
      return out;
    }
    case PixelFormat::Nv12:
    case PixelFormat::Nv16:
    case PixelFormat::Nv24: {
      int s = stride ? stride : w;
      int chroma_lines = format == PixelFormat::Nv12 ? h / 2 : h;
      // NV24 keeps a U,V pair for every pixel, so its chroma line is twice the luma line, padding
      // included. At 320x240 with a stride of 336 that is 336 * 240 + 672 * 240 = 241920 bytes.
      int chroma_stride = format == PixelFormat::Nv24 ? 2 * s : s;
      Bytes out(std::size_t(s) * h + std::size_t(chroma_stride) * chroma_lines, kPad);
      for (int r = 0; r < h; ++r)
        std::memcpy(&out[std::size_t(r) * s], &p.y[std::size_t(r) * w], w);
      // The chroma starts after the padded luma lines, not after w * h bytes.
      std::uint8_t* uv = out.data() + std::size_t(s) * h;
      if (format == PixelFormat::Nv12) {
        auto u = subsample(p.u, w, h), v = subsample(p.v, w, h);
        for (int r = 0; r < h / 2; ++r)
          for (int c = 0; c < w / 2; ++c) {
            uv[std::size_t(r) * s + 2 * c] = u[std::size_t(r) * (w / 2) + c];
            uv[std::size_t(r) * s + 2 * c + 1] = v[std::size_t(r) * (w / 2) + c];
          }
      } else if (format == PixelFormat::Nv16) {
        for (int r = 0; r < h; ++r) {
          auto u = halve_columns(p.u, w, h, r), v = halve_columns(p.v, w, h, r);
          for (int c = 0; c < w / 2; ++c) {
            uv[std::size_t(r) * s + 2 * c] = u[c];
            uv[std::size_t(r) * s + 2 * c + 1] = v[c];
          }
        }
      } else {
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < w; ++c) {
            uv[std::size_t(r) * chroma_stride + 2 * c] = at(p.u, r, c);
            uv[std::size_t(r) * chroma_stride + 2 * c + 1] = at(p.v, r, c);
          }
      }
      return out;
    }
    default:
      break;
  }
  // Fails the test without leaving the function, which has to return a value; the caller gets an
  // empty frame.
  ADD_FAILURE() << "no packer for this format";
  return {};
}

// Peak signal-to-noise ratio in dB over n bytes. If every byte is off by 5, the mean square error
// is 25 and the result is about 34.2, so the limit of 34 used below allows an average error of
// roughly that size.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  // Identical data would divide by zero; 99 stands for a perfect match and passes every limit
  // here.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// decode_yuv fills the three planes and decode_pixels fills pixels; the other members stay empty.
struct Decoded {
  int w = 0, h = 0;
  Bytes y, u, v;  // 4:2:0 planes
  Bytes pixels;   // for decode_pixels
};

// Takes the planes as the JPEG stores them, with no colour conversion that could hide or add an
// error. The failures are non-fatal, so the handle is still destroyed at the end.
Decoded decode_yuv(std::span<const std::byte> jpeg) {
  tjhandle tj = tjInitDecompress();
  Decoded d;
  int subsamp = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(tj, data, jpeg.size(), &d.w, &d.h, &subsamp, &colorspace), 0);
  // The plane sizes below hold for 4:2:0 only.
  EXPECT_EQ(subsamp, TJSAMP_420);
  d.y.resize(std::size_t(d.w) * d.h);
  d.u.resize(std::size_t(d.w / 2) * (d.h / 2));
  d.v.resize(d.u.size());
  unsigned char* planes[3] = {d.y.data(), d.u.data(), d.v.data()};
  // Lines without padding, so a decoded plane can be compared with a source plane byte by byte.
  int strides[3] = {d.w, d.w / 2, d.w / 2};
  EXPECT_EQ(tjDecompressToYUVPlanes(tj, data, jpeg.size(), planes, d.w, strides, d.h, 0), 0)
      << tjGetErrorStr2(tj);
  tjDestroy(tj);
  return d;
}

Decoded decode_pixels(std::span<const std::byte> jpeg, int pixel_format) {
  tjhandle tj = tjInitDecompress();
  Decoded d;
  int subsamp = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(tj, data, jpeg.size(), &d.w, &d.h, &subsamp, &colorspace), 0);
  // The table gives bytes per pixel, 4 for TJPF_BGRA and 3 for TJPF_RGB. The header has to be read
  // first, since it supplies the size.
  d.pixels.resize(std::size_t(d.w) * d.h * tjPixelSize[pixel_format]);
  // The 0 after the width is the pitch and means tightly packed lines.
  EXPECT_EQ(tjDecompress2(tj, data, jpeg.size(), d.pixels.data(), d.w, 0, d.h, pixel_format, 0), 0);
  tjDestroy(tj);
  return d;
}

// A view without a copy: the vector has to outlive the span.
std::span<const std::byte> bytes_of(const Bytes& b) { return std::as_bytes(std::span{b}); }

constexpr int kW = 320, kH = 240;

struct YuvCase {
  PixelFormat format;
  int stride;  // 0: tightly packed
};

class JpegFromYuv : public testing::TestWithParam<YuvCase> {};

TEST_P(JpegFromYuv, DecodesBackToTheSourcePicture) {
  auto [format, stride] = GetParam();
  auto picture = test_picture(kW, kH);
  auto frame = pack(picture, format, stride);
  auto encoder = JpegEncoder::create({kW, kH, 90});
  ASSERT_TRUE(encoder);
  // A stride of 0 is passed on as it is and stands for tightly packed lines.
  auto jpeg = encoder->encode(bytes_of(frame), static_cast<std::uint32_t>(stride), format, 7);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(jpeg->sequence, 7u);

  auto decoded = decode_yuv(jpeg->data);
  ASSERT_EQ(decoded.w, kW);
  ASSERT_EQ(decoded.h, kH);
  // The source chroma is reduced to the resolution that the JPEG carries before the two are
  // compared.
  auto u = subsample(picture.u, kW, kH), v = subsample(picture.v, kW, kH);
  EXPECT_GT(psnr(decoded.y.data(), picture.y.data(), picture.y.size()), 34);
  EXPECT_GT(psnr(decoded.u.data(), u.data(), u.size()), 34);
  EXPECT_GT(psnr(decoded.v.data(), v.data(), v.size()), 34);
}

// Each format runs once tight and once padded, with strides such as 704 and 646 for the packed
// formats and 352 for the others. Test names must be unique, so the stride is part of them.
INSTANTIATE_TEST_SUITE_P(
    Formats, JpegFromYuv,
    testing::Values(YuvCase{PixelFormat::Yuyv, 0}, YuvCase{PixelFormat::Yuyv, 2 * kW + 64},
                    YuvCase{PixelFormat::Yvyu, 0}, YuvCase{PixelFormat::Yvyu, 2 * kW + 6},
                    YuvCase{PixelFormat::Nv12, 0}, YuvCase{PixelFormat::Nv12, kW + 32},
                    YuvCase{PixelFormat::Nv16, 0}, YuvCase{PixelFormat::Nv16, kW + 32}),
    [](const auto& info) {
      return fmt::format("{}_stride{}", pixel_format_debug_name(info.param.format),
                         info.param.stride);
    });

// NV24 goes through libyuv's BT.709 RGB conversion: the reference is that conversion of the
// unpacked planes, so a wrong split, stride or plane offset shows.
TEST(JpegEncoder, Nv24MatchesTheRgbOfItsPlanes) {
  auto picture = test_picture(kW, kH);
  Bytes reference(std::size_t(kW) * kH * 4);
  // libyuv's ARGB lies in memory as B,G,R,A, which is why the JPEG is decoded as TJPF_BGRA below.
  ASSERT_EQ(libyuv::H444ToARGB(picture.y.data(), kW, picture.u.data(), kW, picture.v.data(), kW,
                               reference.data(), kW * 4, kW, kH),
            0);
  // The padded run uses 336 bytes per luma line, which makes 672 per chroma line.
  for (int stride : {0, kW + 16}) {
    auto frame = pack(picture, PixelFormat::Nv24, stride);
    auto encoder = JpegEncoder::create({kW, kH, 90});
    ASSERT_TRUE(encoder);
    auto jpeg =
        encoder->encode(bytes_of(frame), static_cast<std::uint32_t>(stride), PixelFormat::Nv24, 1);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    auto decoded = decode_pixels(jpeg->data, TJPF_BGRA);
    ASSERT_EQ(decoded.w, kW);
    // Alpha is 255 on both sides, so it does not move the figure.
    EXPECT_GT(psnr(decoded.pixels.data(), reference.data(), reference.size()), 30)
        << "stride " << stride;
  }
}

// RGB24 frames are R,G,B in memory and BGR24 frames B,G,R: a swap of the two makes red blue.
TEST(JpegEncoder, RgbFormatsKeepTheirColours) {
  Bytes rgb(std::size_t(kW) * kH * 3);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      auto* p = &rgb[(std::size_t(r) * kW + c) * 3];
      p[0] = static_cast<std::uint8_t>(c < kW / 2 ? 230 : 20);  // red left
      p[1] = static_cast<std::uint8_t>(60 + (r * 100) / kH);
      p[2] = static_cast<std::uint8_t>(c < kW / 2 ? 20 : 230);  // blue right
    }
  Bytes bgr = rgb;
  // Exchanges the first and third byte of each pixel, so both buffers show the same picture, each
  // in its own byte order.
  for (std::size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
  for (int stride : {0, kW * 3 + 12}) {
    for (auto [format, source] :
         {std::pair{PixelFormat::Rgb24, &rgb}, std::pair{PixelFormat::Bgr24, &bgr}}) {
      Bytes frame = *source;
      if (stride) {
        // Lines of 972 bytes hold 960 bytes of pixels, and the rest keeps the pad value.
        frame.assign(std::size_t(stride) * kH, kPad);
        for (int r = 0; r < kH; ++r)
          std::memcpy(&frame[std::size_t(r) * stride], &(*source)[std::size_t(r) * kW * 3], kW * 3);
      }
      auto encoder = JpegEncoder::create({kW, kH, 90});
      ASSERT_TRUE(encoder);
      auto jpeg = encoder->encode(bytes_of(frame), static_cast<std::uint32_t>(stride), format, 1);
      ASSERT_TRUE(jpeg) << jpeg.error().message();
      // Decoded as R,G,B for both inputs, so the one rgb buffer serves as reference for either.
      auto decoded = decode_pixels(jpeg->data, TJPF_RGB);
      // libyuv's studio-range YUV is read back as full range: a small contrast loss, far less
      // than a colour swap would cost.
      EXPECT_GT(psnr(decoded.pixels.data(), rgb.data(), rgb.size()), 20)
          << pixel_format_name(format) << " stride " << stride;
      // The pixel at row 120, column 40, well inside the red left half.
      const auto* left = &decoded.pixels[(std::size_t(kH / 2) * kW + kW / 8) * 3];
      // The source has 230 red against 20 blue there. The margin of 100 allows for the contrast
      // loss, while a swap would turn the difference negative.
      EXPECT_GT(left[0], left[2] + 100) << pixel_format_name(format);
    }
  }
}

// Each row is tried with one byte too few and then with exactly enough, which pins the limit from
// both sides. One encoder serves all rows, so it must also keep working after a refusal.
TEST(JpegEncoder, ShortFramesAreRefusedWithTheirTexts) {
  struct Case {
    PixelFormat format;
    std::uint32_t stride;
    // Smallest accepted size, padding included: 64 * 32 * 3 / 2 = 3072 for tight NV12 and 80 * 32
    // * 3 / 2 = 3840 with 16 bytes of padding per line.
    std::size_t need;
    const char* label;
  };
  constexpr std::uint32_t w = 64, h = 32;
  const Case cases[] = {
      {PixelFormat::Yuyv, 0, w * h * 2, "YUYV"},
      {PixelFormat::Yuyv, 2 * w + 32, (2 * w + 32) * h, "YUYV"},
      {PixelFormat::Yvyu, 0, w * h * 2, "YVYU"},
      {PixelFormat::Nv12, 0, w * h * 3 / 2, "NV12"},
      {PixelFormat::Nv12, w + 16, (w + 16) * h * 3 / 2, "NV12"},
      {PixelFormat::Nv16, 0, w * h * 2, "NV16"},
      {PixelFormat::Nv24, 0, w * h * 3, "NV24"},
      {PixelFormat::Rgb24, 0, w * h * 3, "RGB"},
      {PixelFormat::Bgr24, 0, w * h * 3, "BGR"},
  };
  auto encoder = JpegEncoder::create({w, h, 80});
  ASSERT_TRUE(encoder);
  for (const auto& c : cases) {
    Bytes frame(c.need - 1, 0x80);
    auto jpeg = encoder->encode(bytes_of(frame), c.stride, c.format, 1);
    ASSERT_FALSE(jpeg) << c.label;
    EXPECT_EQ(jpeg.error().text(),
              fmt::format("{} data too small: {} < {}", c.label, c.need - 1, c.need));
    Bytes enough(c.need, 0x80);
    EXPECT_TRUE(encoder->encode(bytes_of(enough), c.stride, c.format, 1))
        << c.label << " stride " << c.stride;
  }

  auto full_hd = JpegEncoder::create({1920, 1080, 80});
  ASSERT_TRUE(full_hd);
  // One byte less than 1920 * 1080 * 2 = 4147200.
  Bytes frame(1920 * 1080 * 2 - 1);
  auto jpeg = full_hd->encode(bytes_of(frame), 3840, PixelFormat::Yuyv, 1);
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().text(), "YUYV data too small: 4147199 < 4147200");
  // message() puts the error's category in front of what text() returns.
  EXPECT_EQ(jpeg.error().message(), "Video error: YUYV data too small: 4147199 < 4147200");
}

TEST(JpegEncoder, RefusesWhatItCannotEncode) {
  auto encoder = JpegEncoder::create({64, 32, 80});
  ASSERT_TRUE(encoder);
  // Four bytes per pixel is more than any format listed here needs, so a refusal cannot be due to
  // the frame's length.
  Bytes frame(64 * 32 * 4, 0x80);
  for (auto format :
       {PixelFormat::Uyvy, PixelFormat::Nv21, PixelFormat::Yuv420, PixelFormat::Yvu420,
        PixelFormat::Rgb565, PixelFormat::Grey, PixelFormat::Mjpeg}) {
    auto jpeg = encoder->encode(bytes_of(frame), 0, format, 1);
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(jpeg.error().text(),
              fmt::format("Unsupported format for JPEG encoding: {}", pixel_format_name(format)));
  }
  // A stride shorter than a line of pixels would shear every line.
  auto short_stride = encoder->encode(bytes_of(frame), 100, PixelFormat::Yuyv, 1);
  ASSERT_FALSE(short_stride);
  // A YUYV line of 64 pixels takes 128 bytes.
  EXPECT_EQ(short_stride.error().text(), "YUYV line stride too small: 100 < 128");
  // Odd sizes: libyuv's refusal comes back through the format's own text.
  auto odd = JpegEncoder::create({63, 32, 80});
  ASSERT_TRUE(odd);
  // The frame's 8192 bytes exceed the 63 * 32 * 2 = 4032 needed, so the size check passes and the
  // odd width is what gets refused.
  auto refused = odd->encode(bytes_of(frame), 0, PixelFormat::Yuyv, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "libyuv YUYV→I420 failed: Invalid dimensions (must be even)");
  EXPECT_FALSE(JpegEncoder::create({0, 32, 80}));
  // JPEG stores each dimension in 16 bits, so nothing above 65535 can be written.
  EXPECT_FALSE(JpegEncoder::create({70000, 32, 80}));
}

TEST(JpegEncoder, QualityAbove100IsUsedAs100) {
  auto picture = test_picture(kW, kH);
  auto frame = pack(picture, PixelFormat::Yuyv, 0);
  auto encoder = JpegEncoder::create({kW, kH, 100});
  ASSERT_TRUE(encoder);
  auto at_100 = encoder->encode(bytes_of(frame), 0, PixelFormat::Yuyv, 1);
  // A value above the range is accepted and not reported as an error.
  ASSERT_TRUE(encoder->set_quality(250));
  auto at_250 = encoder->encode(bytes_of(frame), 0, PixelFormat::Yuyv, 2);
  ASSERT_TRUE(encoder->set_quality(30));
  auto at_30 = encoder->encode(bytes_of(frame), 0, PixelFormat::Yuyv, 3);
  ASSERT_TRUE(at_100 && at_250 && at_30);
  // Byte equality works as a test because the picture is the same and the differing sequence
  // numbers are not part of the data.
  EXPECT_EQ(at_100->data, at_250->data);
  EXPECT_LT(at_30->data.size(), at_100->data.size());
  EXPECT_EQ(encoder->frame_count(), 3u);
}

}  // namespace
}  // namespace tessery::video::codec
