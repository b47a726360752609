#pragma once

#include "ventoy/error.hpp"
#include "ventoy/exfat.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ventoy {

inline constexpr std::uint64_t kSectorSize = 512;
inline constexpr std::uint64_t kMinImageSize = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kEfiSectors = 65536;
inline constexpr std::uint64_t kDataStartSector = 2048;
inline constexpr std::size_t kCoreImgLimit = 1048064;  // sectors 1 to 2047
inline constexpr std::array<std::uint8_t, 16> kVentoySignature = {
    0x56, 0x54, 0x00, 0x47, 0x65, 0x00, 0x48, 0x44, 0x00, 0x52, 0x64, 0x00, 0x20, 0x45, 0x72, 0x0D};

/// The partition plan of an image, in 512-byte sectors.
struct ImageLayout {
  std::uint64_t total_sectors = 0;
  std::uint64_t data_start = 0;
  std::uint64_t data_sectors = 0;
  std::uint64_t efi_start = 0;
  std::uint64_t efi_sectors = 0;
  friend bool operator==(const ImageLayout&, const ImageLayout&) = default;
};

/// "16384M", " +1g ", "4096": bytes; K, M and G are binary multiples.
Result<std::uint64_t> parse_size(std::string_view text);
/// The layout of an image of `bytes` (at least 64 MiB).
Result<ImageLayout> compute_layout(std::uint64_t bytes);

/// Loads boot.img, core.img and ventoy.disk.img from `dir` once per process; later calls keep
/// the first set.
Result<void> init_resources(const std::filesystem::path& dir);
bool resources_loaded();

/// An image on disk with its layout.
struct VentoyImage {
  std::filesystem::path path;
  ImageLayout layout;
  Result<ExfatVolume> open_volume() const { return ExfatVolume::open(path, layout.data_start); }
};

/// Creates (or truncates and rebuilds) the image: boot code, MBR, signature, EFI partition and a
/// fresh exFAT data partition. Progress goes to standard output as "[INFO] ..." lines.
Result<VentoyImage> create_image(const std::filesystem::path& path, std::string_view size);
/// Checks the signature and the size of an existing image.
Result<VentoyImage> open_ventoy_image(const std::filesystem::path& path);

}  // namespace ventoy
