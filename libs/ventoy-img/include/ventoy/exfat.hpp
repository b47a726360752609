#pragma once

#include "ventoy/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ventoy {

/// One item of a directory listing.
struct DirItem {
  std::string name;
  std::string path;  // the parent path and the name joined by "/"
  std::uint64_t size = 0;
  bool is_dir = false;
};

/// What a lookup finds of one entry.
struct EntryInfo {
  std::string name;
  std::uint32_t first_cluster = 0;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool contiguous = false;  // NoFatChain: the clusters follow each other, the FAT is not used
};

/// Fills `into` from the data to store; 0 means the source ended early.
using ReadSource = std::function<Result<std::size_t>(std::span<std::uint8_t> into)>;
/// Takes one chunk of a file being read; false stops the read.
using ChunkSink = std::function<bool(std::span<const std::uint8_t> chunk)>;

/// The clusters [first, first + count).
struct ClusterRun {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  friend bool operator==(const ClusterRun&, const ClusterRun&) = default;
};

/// The bytes of a file whose size is not known up front, written in order into clusters set
/// aside for it. Nothing on disk refers to those clusters until `ExfatVolume::commit_file`, so
/// whatever happens before then (an error, a crash, the object dropped) the volume stays as it
/// was. Blocking; used by one thread at a time.
class PendingFile {
 public:
  PendingFile(PendingFile&&) noexcept;
  PendingFile& operator=(PendingFile&&) noexcept;
  ~PendingFile();

  /// Writes `bytes` after those written so far; an error once they pass the clusters set aside.
  Result<void> append(std::span<const std::uint8_t> bytes);

  std::uint64_t size() const { return size_; }
  /// The bytes the clusters set aside can take.
  std::uint64_t capacity() const { return capacity_; }
  const std::vector<ClusterRun>& runs() const { return runs_; }

 private:
  friend class ExfatVolume;
  PendingFile(int fd, std::uint64_t heap_start, std::uint32_t cluster_bytes,
              std::vector<ClusterRun> runs);

  int fd_ = -1;  // a duplicate of the volume's: the file outlives the volume object
  std::uint64_t heap_start_ = 0;  // the byte offset of cluster 2 in the image
  std::uint32_t cluster_bytes_ = 0;
  std::vector<ClusterRun> runs_;
  std::uint64_t capacity_ = 0;
  std::uint64_t size_ = 0;
  std::size_t run_index_ = 0;
  std::uint64_t run_offset_ = 0;
};

/// An opened exFAT volume inside an image file. The FAT, the allocation bitmap and the up-case
/// table are read once at open and written back (only the changed parts) after every change;
/// data is written before the metadata that makes it reachable.
class ExfatVolume {
 public:
  static Result<ExfatVolume> open(const std::filesystem::path& image,
                                  std::uint64_t partition_start_sector);
  ExfatVolume(ExfatVolume&&) noexcept;
  ExfatVolume& operator=(ExfatVolume&&) noexcept;
  ~ExfatVolume();

  std::uint32_t cluster_size() const;
  std::uint32_t cluster_count() const;
  std::uint32_t root_cluster() const;
  std::uint64_t free_bytes() const;

  /// The entry at `path`, none when the last component is missing; a missing or non-directory
  /// parent is an error.
  Result<std::optional<EntryInfo>> lookup(std::string_view path);
  /// The entries of the directory at `path` ("" or "/" is the root).
  Result<std::vector<DirItem>> list(std::string_view path);
  /// The sum of the sizes of all files in the tree.
  Result<std::uint64_t> used_bytes();
  /// Creates the directory at `path`; its parents must exist unless `parents`.
  Result<void> mkdir(std::string_view path, bool parents = false);
  /// Deletes a file or a directory with everything below it.
  Result<void> remove(std::string_view path);
  /// Stores `size` bytes from `source` as the file at `path`, replacing a file of that path. The
  /// new data is written first, so a failure leaves the old file as it was.
  Result<void> write_file(std::string_view path, std::uint64_t size, const ReadSource& source);

  /// Clusters that this object's allocations leave alone although the bitmap calls them free:
  /// those set aside by other writers of the same image. Nothing is written; free space counts
  /// them as taken.
  void hold(std::span<const ClusterRun> runs);
  /// Sets aside (and holds) free clusters for up to `max_bytes` and gives the file that writes
  /// into them; "Not enough free space" when the volume has less. Nothing is written.
  Result<PendingFile> begin_file(std::uint64_t max_bytes);
  /// Makes the bytes written into `file` the file at `path`, replacing a file of that path; the
  /// clusters set aside beyond its size stay free. A failure leaves the old file as it was.
  Result<void> commit_file(std::string_view path, const PendingFile& file);
  /// Hands the file's bytes to `sink` in chunks of at most `chunk` bytes.
  Result<void> read_file(const EntryInfo& file, const ChunkSink& sink, std::size_t chunk = 65536);
  /// Up to `into.size()` bytes of the file from `offset`; 0 at its end.
  Result<std::size_t> read_at(const EntryInfo& file, std::uint64_t offset,
                              std::span<std::uint8_t> into);

  struct Impl;

 private:
  explicit ExfatVolume(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Writes a fresh exFAT file system of `size` bytes at byte `offset` of the open file `fd`,
/// labelled "Tessery".
Result<void> format_exfat(int fd, std::uint64_t offset, std::uint64_t size);

/// The 65536-entry up-case table the formatter writes.
std::vector<std::uint16_t> build_upcase_table();

/// A name is fit for an exFAT entry: 1-255 UTF-16 units, no control character, none of
/// `" * / : < > ? \ |`, and not "." or "..".
bool valid_entry_name(std::string_view name);

}  // namespace ventoy
