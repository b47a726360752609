/*
 * Pins the pixel format helpers to values written out by hand, so a changed code, priority or size
 * rule fails here. One table drives the lookups in both directions; separate tests cover aliases,
 * the preference order and expected frame sizes. The last test turns to the device description
 * types: capability words, bridge names and value copies. Nothing here needs a device or a
 * fixture.
 */
#include "video/pixel_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "video/device_info.hpp"
#include "video/resolution.hpp"

namespace tessery::video {
namespace {

// What the helpers must return for one format. The fourcc is kept apart from the name because the
// two can differ: YUV420 has the code YU12 and RGB565 has RGBP.
struct Row {
  PixelFormat format;
  const char* name;
  const char* debug;
  const char* fourcc;
  std::uint32_t bpp;
  std::uint8_t priority;
};

// Reads exactly the first four characters, so the text must have at least four.
constexpr std::uint32_t fcc(const char* s) { return make_fourcc(s[0], s[1], s[2], s[3]); }

TEST(PixelFormat, TableRoundTrips) {
  const Row rows[] = {
      {PixelFormat::Mjpeg, "MJPEG", "Mjpeg", "MJPG", 1, 100},
      {PixelFormat::Jpeg, "JPEG", "Jpeg", "JPEG", 1, 99},
      {PixelFormat::Yuyv, "YUYV", "Yuyv", "YUYV", 2, 75},
      {PixelFormat::Yvyu, "YVYU", "Yvyu", "YVYU", 2, 64},
      {PixelFormat::Uyvy, "UYVY", "Uyvy", "UYVY", 2, 65},
      {PixelFormat::Nv12, "NV12", "Nv12", "NV12", 1, 80},
      {PixelFormat::Nv21, "NV21", "Nv21", "NV21", 1, 74},
      {PixelFormat::Nv16, "NV16", "Nv16", "NV16", 1, 60},
      {PixelFormat::Nv24, "NV24", "Nv24", "NV24", 1, 55},
      {PixelFormat::Yuv420, "YUV420", "Yuv420", "YU12", 1, 70},
      {PixelFormat::Yvu420, "YVU420", "Yvu420", "YV12", 1, 63},
      {PixelFormat::Rgb565, "RGB565", "Rgb565", "RGBP", 2, 40},
      {PixelFormat::Rgb24, "RGB24", "Rgb24", "RGB3", 3, 50},
      {PixelFormat::Bgr24, "BGR24", "Bgr24", "BGR3", 3, 49},
      {PixelFormat::Grey, "GREY", "Grey", "GREY", 1, 10},
  };
  // Counts the rows from 0, so the table must stand in the order of the enum values: Mjpeg is 0
  // and Grey, the fifteenth row, is 14.
  std::uint8_t value = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(static_cast<std::uint8_t>(r.format), value++);
    // The array can be indexed by the enum value; a format inserted in only one of the two would
    // shift every later entry.
    EXPECT_EQ(kAllPixelFormats[static_cast<std::size_t>(r.format)], r.format);
    EXPECT_EQ(pixel_format_name(r.format), r.name);
    EXPECT_EQ(pixel_format_debug_name(r.format), r.debug);
    EXPECT_EQ(pixel_format_fourcc(r.format), fcc(r.fourcc));
    EXPECT_EQ(pixel_format_from_fourcc(fcc(r.fourcc)), r.format);
    // For planar and compressed formats this is 1, not an average: NV12 gives 1 although a frame
    // takes one and a half bytes per pixel.
    EXPECT_EQ(bytes_per_pixel(r.format), r.bpp);
    EXPECT_EQ(format_priority(r.format), r.priority);
    EXPECT_EQ(pixel_format_from_setting(std::string_view{r.name}), r.format);
  }
}

TEST(PixelFormat, AliasesAndUnknownCodes) {
  // Several codes may lead to one format, but a format gives back a single code: I420 is read as
  // Yuv420, which is written as YU12.
  EXPECT_EQ(pixel_format_from_fourcc(fcc("I420")), PixelFormat::Yuv420);
  EXPECT_EQ(pixel_format_fourcc(PixelFormat::Yuv420), fcc("YU12"));
  EXPECT_EQ(pixel_format_from_fourcc(fcc("Y800")), PixelFormat::Grey);
  EXPECT_EQ(pixel_format_from_fourcc(fcc("H264")), std::nullopt);
  EXPECT_EQ(pixel_format_from_fourcc(fcc("BA81")), std::nullopt);
  // The first character lands in the lowest byte: M is 0x4d and G, the last, is 0x47 at the top.
  EXPECT_EQ(fcc("MJPG"), 0x47504a4du);

  // Settings match in any letter case and accept aliases as well as the table's names.
  EXPECT_EQ(pixel_format_from_setting(std::string_view{"mjpg"}), PixelFormat::Mjpeg);
  EXPECT_EQ(pixel_format_from_setting(std::string_view{"i420"}), PixelFormat::Yuv420);
  EXPECT_EQ(pixel_format_from_setting(std::string_view{"Yv12"}), PixelFormat::Yvu420);
  EXPECT_EQ(pixel_format_from_setting(std::string_view{"gray"}), PixelFormat::Grey);
  EXPECT_EQ(pixel_format_from_setting(std::string_view{"yuyv"}), PixelFormat::Yuyv);
  // Unlike the FourCC lookup, a setting always yields a format here: unknown text and an absent
  // value both fall back to Mjpeg.
  EXPECT_EQ(pixel_format_from_setting(std::string_view{"h264"}), PixelFormat::Mjpeg);
  EXPECT_EQ(pixel_format_from_setting(std::nullopt), PixelFormat::Mjpeg);
}

TEST(PixelFormat, PriorityOrdersEveryFormat) {
  std::vector<PixelFormat> sorted(kAllPixelFormats.begin(), kAllPixelFormats.end());
  // Highest priority first. The fifteen priorities all differ, so the expected order has no ties
  // for the stable sort to settle.
  std::ranges::stable_sort(sorted,
                           [](auto a, auto b) { return format_priority(a) > format_priority(b); });
  // This is not the enum order: Nv12 (80) passes Yuyv (75), and Uyvy (65) passes Yvyu (64).
  const std::vector<PixelFormat> expected = {
      PixelFormat::Mjpeg,  PixelFormat::Jpeg,   PixelFormat::Nv12, PixelFormat::Yuyv,
      PixelFormat::Nv21,   PixelFormat::Yuv420, PixelFormat::Uyvy, PixelFormat::Yvyu,
      PixelFormat::Yvu420, PixelFormat::Nv16,   PixelFormat::Nv24, PixelFormat::Rgb24,
      PixelFormat::Bgr24,  PixelFormat::Rgb565, PixelFormat::Grey};
  EXPECT_EQ(sorted, expected);
}

TEST(PixelFormat, FrameSizes) {
  // The second argument is the line length in bytes, not the width in pixels: 3840 bytes hold 1920
  // YUYV pixels, and 3840 * 1080 is 4147200 with no further factor of two.
  EXPECT_EQ(frame_size_bytes(PixelFormat::Yuyv, 3840, 1080), 4147200u);
  // Chroma adds half of the luma plane: 921600 + 460800.
  EXPECT_EQ(frame_size_bytes(PixelFormat::Nv12, 1280, 720), 1382400u);
  EXPECT_EQ(frame_size_bytes(PixelFormat::Yuv420, 1280, 720), 1382400u);
  // With 1000 bytes of luma, Nv16 adds as much again for chroma and Nv24 adds twice as much.
  EXPECT_EQ(frame_size_bytes(PixelFormat::Nv16, 100, 10), 2000u);
  EXPECT_EQ(frame_size_bytes(PixelFormat::Nv24, 100, 10), 3000u);
  EXPECT_EQ(frame_size_bytes(PixelFormat::Rgb24, 300, 10), 3000u);
  // A compressed frame's length depends on its content, so there is no size to expect.
  EXPECT_EQ(frame_size_bytes(PixelFormat::Mjpeg, 1920, 1080), std::nullopt);
  EXPECT_EQ(frame_size_bytes(PixelFormat::Jpeg, 1920, 1080), std::nullopt);
  // Products beyond 32 bits are kept; beyond 64 bits there is no expected size.
  EXPECT_EQ(frame_size_bytes(PixelFormat::Yuyv, 0x10000u, 0x10000u), std::uint64_t{1} << 32);
  // The product of the two arguments still fits in 64 bits; the factor of three for Nv24 is what
  // overflows.
  EXPECT_EQ(frame_size_bytes(PixelFormat::Nv24, 0xffffffffu, 0xffffffffu), std::nullopt);
  EXPECT_TRUE(is_compressed(PixelFormat::Jpeg));
  EXPECT_FALSE(is_compressed(PixelFormat::Grey));
}

TEST(DeviceInfo, CapabilitiesBridgeKindsAndDebugForms) {
  // Bit 31 set: the device word counts, not the capabilities word.
  auto caps = DeviceCapabilities::from_bits(0x80000000u | 0x1u, 0x1000u | 0x04000000u);
  // The first word has the single-planar capture bit 0x1 set, yet it must not show up.
  EXPECT_FALSE(caps.video_capture);
  EXPECT_TRUE(caps.video_capture_mplane && caps.streaming);
  EXPECT_EQ(capture_queue_type(caps), 9u);
  // Bit 31 is clear here, so the first word counts and the second is ignored.
  auto plain = DeviceCapabilities::from_bits(0x1u | 0x2u | 0x1000u | 0x01000000u, 0);
  EXPECT_TRUE(plain.video_capture && plain.video_output && plain.read_write);
  EXPECT_EQ(capture_queue_type(plain), 1u);
  // Without a capture capability the queue type is 0.
  EXPECT_EQ(capture_queue_type(DeviceCapabilities{}), 0u);

  for (auto kind : {CsiBridgeKind::Rk628, CsiBridgeKind::RkHdmirx, CsiBridgeKind::Tc358743})
    EXPECT_EQ(bridge_kind_from_text(bridge_kind_text(kind)), kind);
  EXPECT_EQ(bridge_kind_text(CsiBridgeKind::RkHdmirx), "rkhdmirx");
  EXPECT_EQ(bridge_kind_from_text("unknown"), CsiBridgeKind::Unknown);
  // Bridge names are matched with their letter case, unlike the format settings.
  EXPECT_EQ(bridge_kind_from_text("RK628"), CsiBridgeKind::Unknown);
  EXPECT_EQ(debug_string(Resolution{1920, 1080}), "Resolution { width: 1920, height: 1080 }");

  VideoDeviceInfo info;
  info.formats.push_back({PixelFormat::Yuyv, "YUYV 4:2:2", {{1920, 1080, {60.0}}}});
  // A copy owns its nested lists: a rate added to it must leave the original with one.
  auto copy = info;
  copy.formats[0].resolutions[0].fps.push_back(30.0);
  EXPECT_EQ(info.formats[0].resolutions[0].fps.size(), 1u);
  // A fresh description counts as having a signal until something says otherwise.
  EXPECT_TRUE(info.has_signal);
  EXPECT_FALSE(info.subdev || info.bridge_kind);
}

}  // namespace
}  // namespace tessery::video
