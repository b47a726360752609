/*
 * Draws colour bars with a moving box and delivers them as raw or JPEG frames. The constructor
 * does the costly work: raw formats get one bar picture in base_, JPEG formats a set of encoded
 * pictures in jpegs_. Rendering then copies one of these into the caller's buffer, and for raw
 * formats paints the box on top. A stamped JPEG is the exception, since it is encoded on each call
 * from the RGB picture kept in rgb_.
 */
#include "fakes/test_picture.hpp"

#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace tessery::fakes {
namespace {

// Holds the same colour as RGB and as YUV, so paint can store either without converting.
struct Colour {
  std::uint8_t r, g, b, y, u, v;
};
// Bars left to right, then the box colour.
constexpr Colour kColours[9] = {
    {255, 255, 255, 235, 128, 128}, {255, 255, 0, 210, 16, 146},  {0, 255, 255, 170, 166, 16},
    {0, 255, 0, 145, 54, 34},       {255, 0, 255, 106, 202, 222}, {255, 0, 0, 81, 90, 240},
    {0, 0, 255, 41, 240, 110},      {0, 0, 0, 16, 128, 128},      {255, 255, 255, 235, 128, 128},
};
constexpr int kBox = 8;
// Frames reuse these pictures in turn: when all 30 are encoded, frame 30 shows frame 0's picture
// again. Raw frames have no such limit, and at width 640 their box returns to the start after 70
// frames.
constexpr std::uint64_t kJpegPositions = 30;

}  // namespace

bool is_jpeg_fourcc(std::uint32_t f) { return f == V4L2_PIX_FMT_MJPEG || f == V4L2_PIX_FMT_JPEG; }

bool is_known_fourcc(std::uint32_t f) {
  switch (f) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_NV16:
    case V4L2_PIX_FMT_NV24:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_RGB565:
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
    // Grey has no case of its own in layout_for or paint; it takes their defaults, a single plane
    // of one byte per pixel.
    case V4L2_PIX_FMT_GREY:
      return true;
    default:
      return false;
  }
}

FakeLayout layout_for(std::uint32_t f, std::uint32_t w, std::uint32_t h) {
  switch (f) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
      // Compressed data has no line length, hence 0. The floor of 4096 leaves room for the JPEG
      // headers of very small pictures.
      return {0, std::max<std::uint32_t>(w * h, 4096)};
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_RGB565:
      return {w * 2, w * 2 * h};
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return {w * 3, w * 3 * h};
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
      // A full luma plane plus chroma at half width and half height: 640x480 gives 307200 + 153600
      // = 460800 bytes.
      return {w, w * h * 3 / 2};
    case V4L2_PIX_FMT_NV16:
      return {w, w * h * 2};
    case V4L2_PIX_FMT_NV24:
      return {w, w * h * 3};
    default:
      return {w, w * h};  // GREY and anything unknown: one byte per pixel
  }
}

// Odd sizes are rounded down to even, because the subsampled formats share chroma between
// neighbouring pixels.
TestPicture::TestPicture(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height,
                         std::uint32_t bytesperline)
    : fourcc_(fourcc), width_(width & ~1u), height_(height & ~1u), stride_(bytesperline) {
  if (is_jpeg_fourcc(fourcc_)) {
    std::vector<unsigned char> rgb(std::size_t{width_} * height_ * 3);
    tjhandle tj = tjInitCompress();
    for (std::uint64_t n = 0; n < kJpegPositions; ++n) {
      auto bx = box_x(n);
      for (std::uint32_t y = 0; y < height_; ++y)
        for (std::uint32_t x = 0; x < width_; ++x) {
          bool box = x >= bx && x < bx + width_ / kBox && y >= height_ / 3 &&
                     y < height_ / 3 + height_ / kBox;
          // Maps the column to one of eight bars: at width 640, x = 100 gives bar 1.
          const auto& c = kColours[box ? 8 : x * 8 / width_];
          auto* p = &rgb[(std::size_t{y} * width_ + x) * 3];
          p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
      unsigned char* out = nullptr;
      unsigned long size = 0;
      // Kept with the box at its first position, as the background for render_stamped.
      if (n == 0) rgb_ = rgb;
      if (tjCompress2(tj, rgb.data(), static_cast<int>(width_), 0, static_cast<int>(height_),
                      TJPF_RGB, &out, &size, TJSAMP_422, 80, TJFLAG_FASTDCT) == 0) {
        auto* bytes = reinterpret_cast<const std::byte*>(out);
        jpegs_.emplace_back(bytes, bytes + size);
      }
      tjFree(out);
    }
    tjDestroy(tj);
    return;
  }
  auto layout = layout_for(fourcc_, width_, height_);
  if (stride_ < layout.bytesperline) stride_ = layout.bytesperline;
  // Scales the frame size to the padded line: NV12 at 640x480 with a stride of 704 needs 460800 *
  // 704 / 640 = 506880 bytes. The 64-bit product avoids overflow.
  base_.resize(std::uint64_t{layout.sizeimage} * stride_ / layout.bytesperline);
  for (int bar = 0; bar < 8; ++bar)
    paint(base_.data(), width_ * bar / 8, width_ * (bar + 1) / 8, 0, height_, bar);
}

std::uint32_t TestPicture::box_x(std::uint64_t n) const {
  // The box is an eighth of the width, and staying below span keeps it inside the picture. At
  // width 640 span is 560, so frame 69 is at 552 and frame 70 at 0. A zero width would make the
  // modulo divide by zero, hence the check.
  std::uint32_t span = width_ - width_ / kBox;
  return span == 0 ? 0 : static_cast<std::uint32_t>(n * 8 % span) & ~1u;
}

std::size_t TestPicture::render(std::uint64_t n, std::byte* dst, std::size_t capacity) const {
  if (!jpegs_.empty()) {
    const auto& jpeg = jpegs_[n % jpegs_.size()];
    if (jpeg.size() > capacity) return 0;
    std::memcpy(dst, jpeg.data(), jpeg.size());
    return jpeg.size();
  }
  if (base_.size() > capacity) return 0;
  // Copying the whole base also wipes the box of an earlier frame; base_ itself never holds a box.
  std::memcpy(dst, base_.data(), base_.size());
  auto bx = box_x(n);
  paint(dst, bx, bx + width_ / kBox, height_ / 3, height_ / 3 + height_ / kBox, 8);
  return base_.size();
}

void TestPicture::paint(std::byte* frame, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                        std::uint32_t y1, int colour) const {
  const auto& c = kColours[colour];
  auto* f = reinterpret_cast<std::uint8_t*>(frame);
  const std::size_t s = stride_, h = height_;
  // Pixels are written in pairs, so edges go down to even values. Neighbouring bars round their
  // common edge alike and leave no gap.
  x0 &= ~1u, x1 &= ~1u, y0 &= ~1u, y1 &= ~1u;
  for (std::uint32_t y = y0; y < y1; ++y) {
    auto* row = f + y * s;
    for (std::uint32_t x = x0; x < x1; x += 2) {
      switch (fourcc_) {
        case V4L2_PIX_FMT_YUYV:
          row[2 * x] = c.y, row[2 * x + 1] = c.u, row[2 * x + 2] = c.y, row[2 * x + 3] = c.v;
          break;
        case V4L2_PIX_FMT_YVYU:
          row[2 * x] = c.y, row[2 * x + 1] = c.v, row[2 * x + 2] = c.y, row[2 * x + 3] = c.u;
          break;
        case V4L2_PIX_FMT_UYVY:
          row[2 * x] = c.u, row[2 * x + 1] = c.y, row[2 * x + 2] = c.v, row[2 * x + 3] = c.y;
          break;
        case V4L2_PIX_FMT_RGB24:
          for (int k = 0; k < 2; ++k)
            row[3 * (x + k)] = c.r, row[3 * (x + k) + 1] = c.g, row[3 * (x + k) + 2] = c.b;
          break;
        case V4L2_PIX_FMT_BGR24:
          for (int k = 0; k < 2; ++k)
            row[3 * (x + k)] = c.b, row[3 * (x + k) + 1] = c.g, row[3 * (x + k) + 2] = c.r;
          break;
        case V4L2_PIX_FMT_RGB565: {
          std::uint16_t v =
              static_cast<std::uint16_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3));
          for (int k = 0; k < 2; ++k) std::memcpy(row + 2 * (x + k), &v, 2);
          break;
        }
        default:  // planar: luma here, chroma below
          row[x] = row[x + 1] = c.y;
      }
    }
  }
  // Fills the interleaved chroma plane that starts at offset. With rows_div 2, luma rows 160 to
  // 219 map to chroma rows 80 to 109; swap puts V before U.
  auto chroma = [&](std::size_t offset, std::size_t row_bytes, std::uint32_t rows_div,
                    bool interleaved, bool swap, bool full_width) {
    for (std::uint32_t y = y0 / rows_div; y < y1 / rows_div; ++y) {
      auto* row = f + offset + y * row_bytes;
      for (std::uint32_t x = x0; x < x1; x += 2) {
        if (interleaved && full_width) {
          for (int k = 0; k < 2; ++k)
            row[2 * (x + k)] = swap ? c.v : c.u, row[2 * (x + k) + 1] = swap ? c.u : c.v;
        } else if (interleaved) {
          // One two-byte pair serves two pixels, so the even column x is also the byte offset.
          row[x] = swap ? c.v : c.u, row[x + 1] = swap ? c.u : c.v;
        }
      }
    }
  };
  switch (fourcc_) {
    case V4L2_PIX_FMT_NV12:
      chroma(s * h, s, 2, true, false, false);
      break;
    case V4L2_PIX_FMT_NV21:
      chroma(s * h, s, 2, true, true, false);
      break;
    case V4L2_PIX_FMT_NV16:
      chroma(s * h, s, 1, true, false, false);
      break;
    case V4L2_PIX_FMT_NV24:
      // Every pixel has its own U and V here, so a chroma line is twice as long as a luma line.
      chroma(s * h, 2 * s, 1, true, false, true);
      break;
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420: {
      bool yv = fourcc_ == V4L2_PIX_FMT_YVU420;
      // The two chroma planes follow each other at half the stride. At 640x480 without padding
      // they start at 307200 and 384000, and YVU420 has V in the first.
      std::size_t first = s * h, second = first + (s / 2) * (h / 2);
      for (std::uint32_t y = y0 / 2; y < y1 / 2; ++y)
        for (std::uint32_t x = x0 / 2; x < x1 / 2; ++x) {
          f[first + y * (s / 2) + x] = yv ? c.v : c.u;
          f[second + y * (s / 2) + x] = yv ? c.u : c.v;
        }
      break;
    }
    default:
      break;
  }
}

std::size_t TestPicture::render_stamped(std::uint64_t n, std::uint64_t ms, std::byte* dst,
                                        std::size_t capacity) const {
  constexpr std::uint32_t kBits = 32;
  // Width 640 gives 16-pixel blocks, so 32 of them take 512 pixels. Below width 80 the side is 0
  // and no stamp is drawn.
  const std::uint32_t side = (width_ / 40) & ~1u;
  auto bit = [&](std::uint32_t i) { return (ms >> (kBits - 1 - i)) & 1; };
  if (fourcc_ == V4L2_PIX_FMT_YUYV) {
    auto size = render(n, dst, capacity);
    // A size of 0 means render wrote nothing, so there is no frame to stamp.
    for (std::uint32_t i = 0; size && i < kBits; ++i)
      for (std::uint32_t y = 0; y < side; ++y) {
        auto* row = reinterpret_cast<std::uint8_t*>(dst) + std::size_t(y) * stride_ + i * side * 2;
        // Chroma 128 is neutral, which makes the blocks black or white whatever bar lies beneath.
        for (std::uint32_t x = 0; x < side; ++x)
          row[2 * x] = bit(i) ? 235 : 16, row[2 * x + 1] = 128;
      }
    return size;
  }
  if (rgb_.empty()) return render(n, dst, capacity);
  // Works on a copy, so stamps do not pile up in rgb_. The box stays at its first position here,
  // and only the stamp differs between calls.
  auto rgb = rgb_;
  for (std::uint32_t i = 0; i < kBits; ++i)
    for (std::uint32_t y = 0; y < side; ++y)
      std::memset(&rgb[(std::size_t(y) * width_ + i * side) * 3], bit(i) ? 255 : 0, side * 3);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::size_t written = 0;
  // A failed encoding or a picture larger than capacity leaves written at 0 and dst untouched.
  if (tjCompress2(tj, rgb.data(), static_cast<int>(width_), 0, static_cast<int>(height_), TJPF_RGB,
                  &out, &size, TJSAMP_422, 80, TJFLAG_FASTDCT) == 0 &&
      size <= capacity) {
    std::memcpy(dst, out, size);
    written = size;
  }
  tjFree(out);
  tjDestroy(tj);
  return written;
}

}  // namespace tessery::fakes
