/*
 * Answers queries on a pixel format from one constant table indexed by the enumerator's value, and
 * turns FourCC codes and setting texts back into formats by scanning the same table. Spellings the
 * table does not hold are compared one by one beside the scan.
 */
#include "video/pixel_format.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "video/resolution.hpp"

namespace tessery::video {
namespace {

struct FormatRow {
  std::string_view name;
  std::string_view debug_name;
  std::uint32_t fourcc;
  std::uint8_t bytes_per_pixel;
  // Frame bytes as a multiple of stride x height, in halves; 0 for no fixed size.
  std::uint8_t frame_halves;
  std::uint8_t priority;
};

// Rows stand in the order of the `PixelFormat` enumerators: `row` indexes by value and the scans
// cast an index back. A format added to one must go to the same place in the other, or the later
// ones take on each other's codes and sizes.
constexpr std::array<FormatRow, 15> kRows = {{
    {"MJPEG", "Mjpeg", make_fourcc('M', 'J', 'P', 'G'), 1, 0, 100},
    {"JPEG", "Jpeg", make_fourcc('J', 'P', 'E', 'G'), 1, 0, 99},
    {"YUYV", "Yuyv", make_fourcc('Y', 'U', 'Y', 'V'), 2, 2, 75},
    {"YVYU", "Yvyu", make_fourcc('Y', 'V', 'Y', 'U'), 2, 2, 64},
    {"UYVY", "Uyvy", make_fourcc('U', 'Y', 'V', 'Y'), 2, 2, 65},
    {"NV12", "Nv12", make_fourcc('N', 'V', '1', '2'), 1, 3, 80},
    {"NV21", "Nv21", make_fourcc('N', 'V', '2', '1'), 1, 3, 74},
    {"NV16", "Nv16", make_fourcc('N', 'V', '1', '6'), 1, 4, 60},
    {"NV24", "Nv24", make_fourcc('N', 'V', '2', '4'), 1, 6, 55},
    {"YUV420", "Yuv420", make_fourcc('Y', 'U', '1', '2'), 1, 3, 70},
    {"YVU420", "Yvu420", make_fourcc('Y', 'V', '1', '2'), 1, 3, 63},
    {"RGB565", "Rgb565", make_fourcc('R', 'G', 'B', 'P'), 2, 2, 40},
    {"RGB24", "Rgb24", make_fourcc('R', 'G', 'B', '3'), 3, 2, 50},
    {"BGR24", "Bgr24", make_fourcc('B', 'G', 'R', '3'), 3, 2, 49},
    {"GREY", "Grey", make_fourcc('G', 'R', 'E', 'Y'), 1, 2, 10},
}};

// No bounds check, so the value has to be one of the enumerators.
const FormatRow& row(PixelFormat f) { return kRows[static_cast<std::size_t>(f)]; }

}  // namespace

std::optional<PixelFormat> pixel_format_from_fourcc(std::uint32_t fourcc) {
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].fourcc == fourcc) return static_cast<PixelFormat>(i);
  if (fourcc == make_fourcc('I', '4', '2', '0')) return PixelFormat::Yuv420;
  if (fourcc == make_fourcc('Y', '8', '0', '0')) return PixelFormat::Grey;
  return std::nullopt;
}

std::uint32_t pixel_format_fourcc(PixelFormat format) { return row(format).fourcc; }
std::string_view pixel_format_name(PixelFormat format) { return row(format).name; }
std::string_view pixel_format_debug_name(PixelFormat format) { return row(format).debug_name; }
std::uint8_t format_priority(PixelFormat format) { return row(format).priority; }
std::uint32_t bytes_per_pixel(PixelFormat format) { return row(format).bytes_per_pixel; }
bool is_compressed(PixelFormat format) { return row(format).frame_halves == 0; }

std::optional<std::uint64_t> frame_size_bytes(PixelFormat format, std::uint32_t stride,
                                              std::uint32_t height) {
  auto halves = row(format).frame_halves;
  if (halves == 0) return std::nullopt;
  std::uint64_t bytes = 0;
  // Stride times height always fits 64 bits, so only the factor can overflow. NV12 with stride
  // 1920 and height 1080 gives 2073600 * 3 / 2 = 3110400 bytes.
  if (__builtin_mul_overflow(std::uint64_t{stride} * height, halves, &bytes)) return std::nullopt;
  return bytes / 2;
}

std::optional<PixelFormat> parse_pixel_format_setting(std::string_view text) {
  std::string upper(text);
  // The lambda takes `unsigned char` because `std::toupper` is undefined for negative values.
  std::ranges::transform(upper, upper.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "MJPG") return PixelFormat::Mjpeg;
  if (upper == "I420") return PixelFormat::Yuv420;
  if (upper == "YV12") return PixelFormat::Yvu420;
  if (upper == "GRAY") return PixelFormat::Grey;
  // The table's names are all upper case, so an exact comparison with the raised text is enough.
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].name == upper) return static_cast<PixelFormat>(i);
  return std::nullopt;
}

PixelFormat pixel_format_from_setting(std::optional<std::string_view> text) {
  if (!text) return PixelFormat::Mjpeg;
  return parse_pixel_format_setting(*text).value_or(PixelFormat::Mjpeg);
}

std::string debug_string(const Resolution& r) {
  return fmt::format("Resolution {{ width: {}, height: {} }}", r.width, r.height);
}

}  // namespace tessery::video
