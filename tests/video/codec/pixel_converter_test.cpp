/*
 * Feeds tiny hand-made frames to the pixel converters, the stride compaction and the JPEG decoder,
 * and compares the resulting bytes or the exact error text. A converter is built by a static
 * factory for one width and height and is then handed a buffer; refusals come back as error
 * values. Compaction has three outcomes: an error, success with no new buffer (the caller keeps
 * using its input), or success with a packed copy. The JPEG decoder remembers whether it has
 * accepted a header, so the order of decode calls in its test matters.
 */
#include "video/codec/pixel_converter.hpp"

#include "hwcodec/tools.hpp"
#include "video/codec/media.hpp"

#include <gtest/gtest.h>

namespace tessery::video::codec {
namespace {

using PF = PixelFormat;
using test::Bytes;

TEST(PixelConverter, OwnChromaLoopsTruncate) {
  // NV16 2x2: chroma rows (1, 2) and (2, 2) average to (1, 2).
  Bytes nv16 = {10, 11, 12, 13, 1, 2, 2, 2};
  auto c16 = PixelConverter::nv16_to_nv12(2, 2);
  auto out16 = c16.convert(nv16);
  ASSERT_TRUE(out16);
  // The first chroma byte is the telling one: (1 + 2) / 2 is 1.5, which a rounding average would
  // turn into 2.
  EXPECT_EQ(Bytes(out16->begin(), out16->end()), (Bytes{10, 11, 12, 13, 1, 2}));
  // NV24 2x2: U values 1, 2, 2, 2 give 1; V values 3, 3, 3, 4 give 3.
  Bytes nv24 = {10, 11, 12, 13, 1, 3, 2, 3, 2, 3, 2, 4};
  auto c24 = PixelConverter::nv24_to_nv12(2, 2);
  auto out24 = c24.convert(nv24);
  ASSERT_TRUE(out24);
  // U sums to 7, and 7 / 4 = 1.75 must be cut to 1, not rounded to 2. V sums to 13, and 13 / 4 =
  // 3.25 gives 3 either way.
  EXPECT_EQ(Bytes(out24->begin(), out24->end()), (Bytes{10, 11, 12, 13, 1, 3}));
  // YVU420 comes out as Y, U, V.
  Bytes yvu = {1, 2, 3, 4, 9, 8};
  auto c420 = PixelConverter::to_yuv420p(PF::Yvu420, 2, 2);
  auto out420 = c420.convert(yvu);
  ASSERT_TRUE(out420);
  EXPECT_EQ(Bytes(out420->begin(), out420->end()), (Bytes{1, 2, 3, 4, 8, 9}));
  // YVYU: Y0 V Y1 U.
  Bytes yvyu = {1, 200, 2, 100, 3, 202, 4, 102};
  auto cyv = PixelConverter::to_yuv420p(PF::Yvyu, 2, 2);
  auto outyv = cyv.convert(yvyu);
  ASSERT_TRUE(outyv);
  // Chroma is averaged over the two rows: U (100 + 102) / 2 = 101 and V (200 + 202) / 2 = 201. The
  // sums are even, so this case checks the byte order and the averaging but not the rounding.
  EXPECT_EQ(Bytes(outyv->begin(), outyv->end()), (Bytes{1, 2, 3, 4, 101, 201}));
}

TEST(PixelConverter, RefusesWhatDoesNotFitBeforeReadingIt) {
  struct Case {
    PixelConverter converter;
    std::size_t length;
    std::string error;
  };
  // Rows about size are one byte short: NV21 at 4x2 needs 4 * 2 * 3 / 2 = 12 bytes and gets 11.
  // Rows about dimensions have the full length, such as 3 * 2 * 2 = 12 for YUYV at 3x2, so that
  // only the odd width or height can be the cause of the refusal. The GREY row also has its full 8
  // bytes, which leaves the format as the reason.
  Case cases[] = {
      {PixelConverter::yuyv_to_nv12(3, 2), 12, "libyuv NV12 conversion failed: Invalid dimensions (must be even)"},
      {PixelConverter::nv21_to_nv12(4, 2), 11, "libyuv NV12 conversion failed: Buffer too small"},
      {PixelConverter::rgb24_to_nv12(5, 2), 30, "libyuv NV12 conversion failed: Invalid dimensions (must be even)"},
      {PixelConverter::bgr24_to_nv12(4, 2), 23, "libyuv NV12 conversion failed: Buffer too small"},
      {PixelConverter::nv16_to_nv12(4, 2), 15, "NV16 data too small: 15 < 16"},
      {PixelConverter::nv24_to_nv12(4, 2), 23, "NV24 data too small: 23 < 24"},
      {PixelConverter::to_yuv420p(PF::Uyvy, 4, 3), 24, "libyuv conversion failed: Invalid dimensions (must be even)"},
      {PixelConverter::to_yuv420p(PF::Yvyu, 4, 2), 15, "libyuv conversion failed: Buffer too small"},
      {PixelConverter::to_yuv420p(PF::Yvyu, 3, 2), 12, "libyuv conversion failed: Invalid dimensions (must be even)"},
      {PixelConverter::to_yuv420p(PF::Yvu420, 4, 2), 11, "Input buffer too small: 11 < 12"},
      {PixelConverter::to_yuv420p(PF::Yuv420, 4, 2), 11, "Input buffer too small: 11 < 12"},
      {PixelConverter::to_yuv420p(PF::Nv16, 4, 2), 15, "NV16 data too small: 15 < 16"},
      {PixelConverter::to_yuv420p(PF::Grey, 4, 2), 8, "Unsupported conversion: GREY → YUV420"},
      {PixelConverter::to_yuv420p(PF::Mjpeg, 4, 2), 8, "Unsupported conversion: MJPEG → YUV420"},
  };
  for (auto& c : cases) {
    Bytes data(c.length, 7);
    auto r = c.converter.convert(data);
    ASSERT_FALSE(r) << c.error;
    // The table leaves out the "Video error: " prefix, which is the same for each row.
    EXPECT_EQ(r.error().message(), "Video error: " + c.error);
  }
}

TEST(StrideCompaction, PaddedLinesAreRemovedAndBadStridesRefused) {
  // NV12 1920x1080 with 2048-byte lines.
  const std::uint32_t w = 1920, h = 1080, s = 2048;
  Bytes padded(std::size_t{s} * h * 3 / 2, 0);
  // Each line carries its own number modulo 200, so picture bytes stay at 199 or below and can't
  // be confused with the padding value 0xee, which is 238. The loop covers h * 3 / 2 lines because
  // the chroma plane has the same stride as the luma plane.
  for (std::uint32_t r = 0; r < h * 3 / 2; ++r)
    for (std::uint32_t x = 0; x < s; ++x) padded[std::size_t{r} * s + x] = x < w ? static_cast<std::uint8_t>(r % 200) : 0xee;
  auto out = compact_strided_frame(PF::Nv12, padded, w, h, s);
  // The outer test is for an error, the inner one for a buffer having been made; a frame that
  // needs no compaction would pass the first and fail the second.
  ASSERT_TRUE(out && *out);
  ASSERT_EQ((*out)->size(), 3110400u);
  EXPECT_EQ((**out)[0], 0);
  EXPECT_EQ((**out)[std::size_t{w} * 5], 5);
  // This is the third chroma line, row 1082 of the padded frame, so its value is 1082 % 200 = 82.
  // It would differ if the chroma plane were copied from the wrong offset.
  EXPECT_EQ((**out)[std::size_t{w} * h + w * 2], static_cast<std::uint8_t>((h + 2) % 200));
  EXPECT_EQ(std::count((*out)->begin(), (*out)->end(), 0xee), 0);

  Bytes short_frame(3000000);
  // The required size comes from the stride, not the width: 2048 * 1080 * 3 / 2 = 3317760.
  auto err = compact_strided_frame(PF::Nv12, short_frame, w, h, s);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "Video error: NV12 frame too small for stride compaction: 3000000 < 3317760 (stride=2048)");

  // Exactly the compact size goes through as it is, whatever the stride says.
  Bytes yuyv(4147200);
  // 1920 * 1080 * 2 is exactly 4147200. Lines of 4096 bytes would need 4423680, so checking the
  // stride first would refuse this frame.
  auto as_is = compact_strided_frame(PF::Yuyv, yuyv, w, h, 4096);
  ASSERT_TRUE(as_is);
  EXPECT_FALSE(*as_is);
  // One extra byte is enough to miss the exact-size shortcut. The stride equals the row size of
  // 3840, so the copy merely loses the trailing byte.
  Bytes yuyv_plus(4147201);
  auto compacted = compact_strided_frame(PF::Yuyv, yuyv_plus, w, h, 3840);
  ASSERT_TRUE(compacted && *compacted);
  EXPECT_EQ((*compacted)->size(), 4147200u);
  // A stride shorter than a row would read past every line: refused.
  Bytes big(8'000'000);
  auto narrow = compact_strided_frame(PF::Yuyv, big, w, h, 3000);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message(),
            "Video error: YUYV frame stride too small for its width: 3000 < 3840 (width=1920)");
  // Zero sizes pass unchanged (the converter checks the length).
  auto zero = compact_strided_frame(PF::Nv12, big, 0, h, s);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*zero);
}

TEST(MjpegDecoder, DecodesAndDropsWhatDoesNotFit) {
  test::TempDir dir;
  auto jpegs = test::test_frames(dir, "mjpeg", 64, 48, 1);
  ASSERT_EQ(jpegs.size(), 1u);
  MjpegDecoder wrong_size{128, 96};
  auto mismatch = wrong_size.decode(jpegs[0]);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "Video error: libyuv MJPEG size mismatch: 64x48 (expected 128x96)");
  // A well-formed JPEG of the wrong size must not count as a checked header.
  EXPECT_FALSE(wrong_size.header_checked());

  MjpegDecoder decoder{64, 48};
  test::Bytes garbage = {1, 2, 3, 4};
  auto bad = decoder.decode(garbage);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Video error: libyuv MJPEG header read failed: Conversion failed with code"));
  // The same decoder is used after the garbage input: a failed header read must leave it able to
  // decode the next frame.
  auto good = decoder.decode(jpegs[0]);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->size(), 64u * 48 * 3 / 2);
  EXPECT_TRUE(decoder.header_checked());
  test::Bytes truncated(jpegs[0].begin(), jpegs[0].begin() + jpegs[0].size() / 2);
  auto cut = decoder.decode(truncated);
  // Half a JPEG may decode or fail, and both are accepted. If it fails, the error has to be that
  // of the conversion step, not of the header read, since this decoder has already accepted a
  // header.
  if (!cut) {
    EXPECT_TRUE(cut.error().message().starts_with("Video error: libyuv MJPEG->NV12 failed: "));
  }
}

}  // namespace
}  // namespace tessery::video::codec
