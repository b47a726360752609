#pragma once

#include "error.hpp"
#include "msd/controller.hpp"
#include "utils/rwlock.hpp"
#include "ventoy/image.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessery::msd {

/// One lock per drive image, shared by every request on it: writers are exclusive. The value is
/// the drive's generation: every writer bumps it, so a reader that let go of the lock between two
/// reads learns whether the volume may have changed meanwhile.
/// Lock order: the drive lock before the MSD slot, never the other way round.
using DriveLock = utils::AsyncRwLock<std::uint64_t>;
std::shared_ptr<DriveLock> drive_lock(const std::filesystem::path& image);

/// The drive image of the MSD directory `msd_dir`.
inline std::filesystem::path drive_image_path(const std::filesystem::path& msd_dir) {
  return msd_dir / "ventoy" / "ventoy.img";
}
/// What a change of the drive meets while the target has it.
AppError drive_in_use_error();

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

/// A file being uploaded straight into the drive. The clusters it writes into are set aside for
/// it, so every other change of the drive made here leaves them alone, and nothing on disk refers
/// to them until `commit`: an upload that fails or is dropped leaves the volume as it was.
/// Blocking calls, for the blocking pool; one thread at a time.
class DriveUpload {
 public:
  /// Sets aside room for up to `max_bytes`, no more than the volume has free, for a file to be
  /// stored at `path` (whose directory must exist); `reserve_bytes` stay free on the data disk.
  static Result<DriveUpload> begin(const std::filesystem::path& image, std::string_view path,
                                   std::uint64_t max_bytes, std::uint64_t reserve_bytes);
  DriveUpload(DriveUpload&&) noexcept;
  DriveUpload& operator=(DriveUpload&&) noexcept;
  /// Gives the room set aside back.
  ~DriveUpload();

  /// Appends a piece, unless revoked; "Not enough free space on the drive" past the room set
  /// aside. Run under the drive's read lock.
  Result<void> write(std::span<const char> bytes);
  /// Nothing to flush here: `commit` syncs the image.
  Result<void> finish() { return {}; }
  /// Why the upload may not go on: the drive was given to the target, rebuilt or deleted.
  std::optional<AppError> revoked() const;
  /// Under the drive's write lock: makes the bytes the file at `path`, replacing a file there,
  /// and syncs the image.
  Result<void> commit(std::string_view path);

  struct Reservation;

 private:
  DriveUpload(std::filesystem::path image, std::uint64_t reserve_bytes,
              std::shared_ptr<Reservation> reservation, ventoy::PendingFile file);

  std::filesystem::path image_;
  std::uint64_t reserve_bytes_ = 0;
  std::uint64_t checked_at_ = 0;
  std::shared_ptr<Reservation> reservation_;
  ventoy::PendingFile file_;
};

/// Under the drive's write lock, before the drive changes under the uploads into it (given to
/// the target, rebuilt, deleted): each stops at its next piece with `why`, and its room is free.
void revoke_drive_uploads(const std::filesystem::path& image, const AppError& why);
/// The entry of a file to read; a directory or a missing file is an error.
Result<ventoy::EntryInfo> drive_file_entry(const std::filesystem::path& image,
                                           std::string_view path);
/// The free bytes of the volume.
Result<std::uint64_t> drive_free_bytes(const std::filesystem::path& image);

}  // namespace tessery::msd
