#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessery::video {

/// The pixel formats a capture device can deliver; the value is what is stored.
enum class PixelFormat : std::uint8_t {
  Mjpeg,
  Jpeg,
  Yuyv,
  Yvyu,
  Uyvy,
  Nv12,
  Nv21,
  Nv16,
  Nv24,
  Yuv420,
  Yvu420,
  Rgb565,
  Rgb24,
  Bgr24,
  Grey,
};

inline constexpr std::array<PixelFormat, 15> kAllPixelFormats = {
    PixelFormat::Mjpeg, PixelFormat::Jpeg,   PixelFormat::Yuyv,   PixelFormat::Yvyu,
    PixelFormat::Uyvy,  PixelFormat::Nv12,   PixelFormat::Nv21,   PixelFormat::Nv16,
    PixelFormat::Nv24,  PixelFormat::Yuv420, PixelFormat::Yvu420, PixelFormat::Rgb565,
    PixelFormat::Rgb24, PixelFormat::Bgr24,  PixelFormat::Grey,
};

/// The 32-bit V4L2 code whose lowest byte is the first character.
constexpr std::uint32_t make_fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

/// The format of a device's FourCC; "I420" reads as Yuv420 and "Y800" as Grey besides the
/// table's own codes. Any other code has no format and is not offered.
std::optional<PixelFormat> pixel_format_from_fourcc(std::uint32_t fourcc);

/// The FourCC that is set on a device (Yuv420 is always "YU12", never "I420").
std::uint32_t pixel_format_fourcc(PixelFormat format);

/// Display name: "MJPEG", "YUV420", ... (device list, device-info snapshot, format logs).
std::string_view pixel_format_name(PixelFormat format);

/// Diagnostic form: the enumerator name ("Mjpeg", "Yuv420", ...).
std::string_view pixel_format_debug_name(PixelFormat format);

/// Ordering of a device's formats, highest first.
std::uint8_t format_priority(PixelFormat format);

/// Bytes per pixel of the first plane; gives the line length when a driver reports no plane
/// layout. The JPEG formats use 1.
std::uint32_t bytes_per_pixel(PixelFormat format);

bool is_compressed(PixelFormat format);

/// Bytes of one complete raw frame for line length `stride` of the first plane and `height`;
/// nothing for the JPEG formats, which have no fixed size, and when 64 bits cannot hold it.
std::optional<std::uint64_t> frame_size_bytes(PixelFormat format, std::uint32_t stride,
                                              std::uint32_t height);

/// The format a `format` setting names: case-insensitive display names plus "MJPG", "I420",
/// "YV12" and "GRAY"; nothing for any other text.
std::optional<PixelFormat> parse_pixel_format_setting(std::string_view text);

/// The `format` setting of the video section as `parse_pixel_format_setting` reads it; an unset
/// or unknown text gives Mjpeg.
PixelFormat pixel_format_from_setting(std::optional<std::string_view> text);

}  // namespace tessery::video
