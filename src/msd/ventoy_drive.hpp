#pragma once

#include "error.hpp"
#include "msd/controller.hpp"
#include "utils/rwlock.hpp"
#include "ventoy/image.hpp"

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace tessery::msd {

/// One lock per drive image, shared by every request on it: writers are exclusive. The value is
/// the drive's generation: every writer bumps it, so a reader that let go of the lock between two
/// reads learns whether the volume may have changed meanwhile.
/// Lock order: the drive lock before the MSD slot, never the other way round.
using DriveLock = utils::AsyncRwLock<std::uint64_t>;
std::shared_ptr<DriveLock> drive_lock(const std::filesystem::path& image);

inline constexpr std::uint32_t kDefaultDriveMb = 16384;
inline constexpr std::uint32_t kMinDriveMb = 1024;
inline constexpr std::uint32_t kMaxDriveMb = 131072;

/// The library's errors as the application's.
AppError drive_error(const ventoy::Error& error);

// Blocking steps, run on the blocking pool by the drive API.

/// Builds the image of `size_mb` MiB (clamped to 1-128 GiB) at `image`.
Result<DriveInfo> create_drive(const std::filesystem::path& image, std::uint32_t size_mb);
/// Refuses a drive of `size_mb` MiB (clamped as `create_drive` does) that the data disk could not
/// fill while keeping `reserve_bytes` free; the blocks of a drive it would replace count as free.
Result<void> check_drive_space(const std::filesystem::path& image, std::uint32_t size_mb,
                               std::uint64_t reserve_bytes);
/// Size, used (all files of the tree) and free.
Result<DriveInfo> read_drive_info(const std::filesystem::path& image);
Result<std::vector<ventoy::DirItem>> list_drive(const std::filesystem::path& image,
                                                std::string_view dir);
Result<void> make_drive_dir(const std::filesystem::path& image, std::string_view path);
Result<void> delete_drive_path(const std::filesystem::path& image, std::string_view path);
/// Copies a received file into the volume at `path`, replacing a file there.
Result<void> store_drive_file(const std::filesystem::path& image, std::string_view path,
                              const std::filesystem::path& source);
/// The entry of a file to read; a directory or a missing file is an error.
Result<ventoy::EntryInfo> drive_file_entry(const std::filesystem::path& image,
                                           std::string_view path);
/// The free bytes of the volume.
Result<std::uint64_t> drive_free_bytes(const std::filesystem::path& image);

}  // namespace tessery::msd
