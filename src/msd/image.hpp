#pragma once

#include "error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::msd {

/// One image file of the store.
struct ImageInfo {
  std::string id;
  std::string name;
  std::filesystem::path path;
  std::chrono::system_clock::time_point created_at;
  std::uint64_t size = 0;
  friend bool operator==(const ImageInfo&, const ImageInfo&) = default;
};

/// {"id","name","size","created_at"}.
std::string image_info_json(const ImageInfo& image);
std::string format_rfc3339(std::chrono::system_clock::time_point time);

inline constexpr std::uint64_t kMaxImageSize = 34359738368ull;  // 32 GiB
/// The space kept free on the data directory's file system for the database and the rest.
inline constexpr std::uint64_t kDataDiskReserve = 256ull << 20;
inline constexpr std::string_view kUploadPrefix = ".upload_";
inline constexpr std::string_view kDownloadPrefix = ".download_";

/// The stable id of a name: a 64-bit rolling hash of its bytes in lower-case hex.
std::string image_id(std::string_view name);

Result<void> ensure_images_dir(const std::filesystem::path& dir);
std::optional<ImageInfo> image_info(const std::filesystem::path& path);
Result<ImageInfo> image_info_in(const std::filesystem::path& dir, std::string_view name);
/// Regular files, newest first; the temporary files of running transfers are not images.
Result<std::vector<ImageInfo>> list_images(const std::filesystem::path& dir);
Result<ImageInfo> find_image(const std::filesystem::path& dir, std::string_view id);

/// Trims, replaces path separators, control and reserved characters by "_", drops leading dots
/// and cuts the name to 255 bytes at a character boundary. May give an empty name.
std::string sanitize_image_filename(std::string_view name);
/// The file name of a Content-Disposition value: the `filename*=` form first, then `filename=`.
std::optional<std::string> filename_from_content_disposition(std::string_view value);
/// A safe "attachment" value: the plain form with quotes, backslashes and control characters
/// replaced, and the exact name percent-encoded in the `filename*=UTF-8''` form.
std::string attachment_disposition(std::string_view name);

/// A file being received into a directory under a temporary name. It becomes visible only by
/// `commit`, which never replaces an existing file; dropped uncommitted, it is removed.
class StagedFile {
 public:
  struct Limits {
    std::uint64_t max_bytes = kMaxImageSize;
    std::string too_large;  // the error text when `max_bytes` is passed
    /// Bytes that must stay free on the file system of the directory.
    std::uint64_t reserve_bytes = 0;
    /// False for a copy that is read once and removed: its sync would only cost time.
    bool sync_on_finish = true;
    /// How a failed write and a failed rename begin; an upload's words unless a caller says.
    std::string_view write_failed = "Failed to write chunk";
    std::string_view move_failed = "Failed to rename temp file";
  };

  static Result<StagedFile> create(const std::filesystem::path& dir, std::string_view prefix,
                                   Limits limits);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  /// Appends a piece, checking the limits first; runs of zero bytes are left as holes.
  Result<void> write(std::span<const char> bytes);
  /// Fixes the length, syncs (unless the limits say otherwise) and closes the file.
  Result<void> finish();
  /// The size of the file on disk ("Failed to read file metadata: {error}").
  Result<std::uint64_t> stored_size() const;
  /// Renames to `target`; EEXIST gives "Image already exists: {name}".
  Result<void> commit(const std::filesystem::path& target);
  void discard();

  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  StagedFile(std::filesystem::path path, int fd, Limits limits);
  Result<void> check_space(std::uint64_t more);

  std::filesystem::path path_;
  int fd_ = -1;
  Limits limits_;
  std::uint64_t size_ = 0;
  std::uint64_t checked_at_ = 0;
  bool committed_ = false;
};

/// The free bytes left on the file system that holds `path`; none when it cannot be read.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);
/// Refuses `more` bytes that would leave less than `reserve_bytes` free on the file system that
/// holds `dir`: "Not enough disk space: {N} MiB must stay free on the data disk".
Result<void> keep_disk_reserve(const std::filesystem::path& dir, std::uint64_t reserve_bytes,
                               std::uint64_t more);

/// A fresh version-4 UUID.
std::string new_uuid();

}  // namespace tessery::msd
