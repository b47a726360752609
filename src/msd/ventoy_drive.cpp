/*
 * Carries out the blocking operations on a Ventoy drive image: building it, reading and changing
 * its tree, and taking uploads straight into its free clusters. Nothing on disk refers to an
 * upload's clusters before commit, so a process-wide registry remembers them, and open_volume
 * holds them on the volume it returns to keep other changes off them. An upload goes through
 * begin, write and commit, and revoke_drive_uploads can stop it between those steps. The
 * registry's mutex protects the reservations alone; the drive lock handed out by drive_lock is not
 * taken here, so callers must hold it around these calls.
 */
#include "msd/ventoy_drive.hpp"

#include "msd/image.hpp"
#include "utils/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace tessery::msd {
namespace fs = std::filesystem;
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::msd::ventoy_drive");
  return *logger;
}

// Leaves the clusters of running uploads unheld. Code that goes on to allocate must call
// hold_reserved_locked first, as begin does, or it could be given clusters that an upload is
// already writing to.
Result<ventoy::ExfatVolume> open_unheld(const fs::path& image) {
  auto opened = ventoy::open_ventoy_image(image);
  if (!opened) return fail(drive_error(opened.error()));
  auto volume = opened->open_volume();
  if (!volume) return fail(drive_error(volume.error()));
  return std::move(*volume);
}

// The uploads running into each drive. The runs of a reservation change only under the mutex.
struct Reservations {
  std::mutex mutex;
  // An expired entry stays in the list until hold_reserved_locked next sweeps it, so code walking
  // the list must lock and test each pointer.
  std::vector<std::weak_ptr<DriveUpload::Reservation>> live;
};

Reservations& reservations() {
  static Reservations r;
  return r;
}

// "'<path>' <what>", as a file-system error of the drive.
ventoy::Error path_error(std::string_view path, std::string_view what) {
  // GCC 12 at -O2 and above (PR105329): a bogus -Wrestrict inside basic_string::_M_replace when a
  // one-character literal is prepended; it warns of sizes above max_size(), which cannot occur.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  return ventoy::Error::fs("'" + std::string{path} + "' " + std::string{what});
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace

struct DriveUpload::Reservation {
  // Stored in lexically normal form, because other calls compare it with their own normalised key.
  // A path stored as given could fail to match, and its clusters would then not be held.
  fs::path image;
  // The clusters set aside. Emptied by commit, once the stored file owns them, and by revocation,
  // which gives them up.
  std::vector<ventoy::ClusterRun> runs;
  std::optional<AppError> revoked;
};

namespace {

// The caller must already hold r.mutex. Locking it here would deadlock begin, which calls this
// inside the critical section that also registers its own clusters.
void hold_reserved_locked(Reservations& r, ventoy::ExfatVolume& volume, const fs::path& key) {
  std::erase_if(r.live, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : r.live)
    if (auto held = weak.lock(); held && held->image == key && !held->revoked)
      volume.hold(held->runs);
}

// Every volume of the drive is opened with the room of the running uploads held.
Result<ventoy::ExfatVolume> open_volume(const fs::path& image) {
  auto volume = open_unheld(image);
  if (!volume) return volume;
  auto& r = reservations();
  // Taken after the image has been opened, so reading the volume does not keep other threads
  // waiting for the registry.
  std::lock_guard lock{r.mutex};
  hold_reserved_locked(r, *volume, image.lexically_normal());
  return volume;
}

}  // namespace

std::shared_ptr<DriveLock> drive_lock(const fs::path& image) {
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<DriveLock>> locks;
  std::lock_guard lock{mutex};
  // The normalisation is textual: "a/./ventoy.img" and "a/ventoy.img" share a lock, but a symbolic
  // link to the image counts as a different drive. Callers must therefore reach a drive by the
  // same path.
  auto key = image.lexically_normal();
  // A new key gets a null pointer here, filled on the next line. Entries are not erased, so a
  // drive's lock and the generation in it outlive a rebuild of the image.
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<DriveLock>();
  return slot;
}

AppError drive_in_use_error() {
  return AppError::bad_request("The drive is connected to the target. Disconnect first.");
}

AppError drive_error(const ventoy::Error& e) {
  using Kind = ventoy::Error::Kind;
  // Bad sizes and missing files become client errors, the other kinds internal ones. Without a
  // default label, compilers that check switches can warn about a new kind that has no case; such
  // a kind would reach the return below the switch.
  switch (e.kind) {
    case Kind::io:
      return AppError::internal("IO error: " + e.message);
    case Kind::invalid_size:
      return AppError::bad_request("Invalid size: " + e.message);
    case Kind::size_parse:
      return AppError::bad_request("Size parse error: " + e.message);
    case Kind::partition:
      return AppError::internal("Partition error: " + e.message);
    case Kind::filesystem:
      return AppError::internal("Filesystem error: " + e.message);
    case Kind::image:
      return AppError::internal("Image error: " + e.message);
    case Kind::file_not_found:
      return AppError::not_found("File not found: " + e.message);
    case Kind::resource:
      return AppError::internal("Resource not found: " + e.message);
  }
  return AppError::internal(e.display());
}

Result<DriveInfo> create_drive(const fs::path& image, std::uint32_t size_mb) {
  // An odd size is adjusted, not refused: 500 becomes 1024, and the library is asked for "1024M".
  size_mb = std::clamp(size_mb, kMinDriveMb, kMaxDriveMb);
  log().info("Creating {} MB Ventoy drive at {}", size_mb, image.string());
  auto created = ventoy::create_image(image, std::to_string(size_mb) + "M");
  if (!created) return fail(drive_error(created.error()));
  std::error_code ec;
  (void)fs::file_size(image, ec);
  if (ec) return fail(AppError::internal("Failed to read drive metadata: " + ec.message()));
  log().info("Ventoy drive created successfully");
  return read_drive_info(image);
}

Result<void> check_drive_space(const fs::path& image, std::uint32_t size_mb,
                               std::uint64_t reserve_bytes) {
  // Must match the clamp in create_drive, or the size checked would differ from the size built.
  size_mb = std::clamp(size_mb, kMinDriveMb, kMaxDriveMb);
  auto free = free_space(image.parent_path());
  // When the free space cannot be determined the drive is let through; a refusal needs a measured
  // shortage.
  if (!free) return {};
  std::uint64_t replaced = 0;
  struct stat st {};
  // st_blocks counts units of 512 bytes that are really allocated, not the length of the sparse
  // file: a 16 GiB image with 2 GiB written adds 2 GiB. With no image there, stat fails and this
  // stays 0.
  if (::stat(image.c_str(), &st) == 0) replaced = static_cast<std::uint64_t>(st.st_blocks) * 512;
  // The image is sparse: without this a drive could promise space the disk does not have, and a
  // later upload would fail half-written.
  const std::uint64_t available = *free + replaced;
  // Widened before the shift because 131072 << 20 is 2^37, too large for 32 bits. For 16384 MB and
  // a 1 GiB reserve, 17408 MiB must be available; exactly that much passes.
  if (available < (std::uint64_t{size_mb} << 20) + reserve_bytes)
    return fail(AppError::bad_request(fmt::format(
        "Not enough disk space for a {} MB drive: {} MiB free on the data disk, {} MiB of which "
        "must stay free",
        size_mb, available >> 20, reserve_bytes >> 20)));
  return {};
}

Result<DriveInfo> read_drive_info(const fs::path& image) {
  std::error_code ec;
  auto size = fs::file_size(image, ec);
  if (ec) return fail(AppError::internal("Drive not initialized"));
  auto volume = open_volume(image);
  if (!volume) return fail(volume.error());
  auto used = volume->used_bytes();
  if (!used) return fail(drive_error(used.error()));
  // Free is the image's length less the bytes used, which is not the volume's free_bytes(): 1024
  // MiB with 100 MiB used gives 924 MiB. The comparison keeps the unsigned subtraction from
  // wrapping.
  return DriveInfo{image, size, *used, size > *used ? size - *used : 0, true};
}

Result<std::vector<ventoy::DirItem>> list_drive(const fs::path& image, std::string_view dir) {
  auto volume = open_volume(image);
  if (!volume) return fail(volume.error());
  auto items = volume->list(dir);
  if (!items) return fail(drive_error(items.error()));
  return std::move(*items);
}

Result<void> make_drive_dir(const fs::path& image, std::string_view path) {
  auto volume = open_volume(image);
  if (!volume) return fail(volume.error());
  auto existing = volume->lookup(path);
  // The lookup has two layers: an error means the path could not be resolved, while an empty
  // optional means that nothing has this name yet, which is the case wanted here.
  if (!existing) return fail(drive_error(existing.error()));
  if (*existing) return fail(drive_error(path_error(path, "already exists")));
  auto made = volume->mkdir(path);
  if (!made) return fail(drive_error(made.error()));
  return {};
}

Result<void> delete_drive_path(const fs::path& image, std::string_view path) {
  auto volume = open_volume(image);
  if (!volume) return fail(volume.error());
  auto removed = volume->remove(path);
  if (!removed) return fail(drive_error(removed.error()));
  return {};
}

Result<DriveUpload> DriveUpload::begin(const fs::path& image, std::string_view path,
                                       std::uint64_t max_bytes, std::uint64_t reserve_bytes) {
  auto volume = open_unheld(image);
  if (!volume) return fail(volume.error());
  // A missing directory is refused before the body comes, not after it was written.
  auto existing = volume->lookup(path);
  if (!existing) return fail(drive_error(existing.error()));
  // An existing file is accepted, since commit replaces it; until then it stays as it is.
  if (*existing && (*existing)->is_dir)
    return fail(drive_error(path_error(path, "is a directory")));
  auto space = keep_disk_reserve(image.parent_path(), reserve_bytes, 0);
  if (!space) return fail(space.error());
  auto key = image.lexically_normal();
  auto& r = reservations();
  // Holding the others' clusters, choosing new ones and registering them must happen under one
  // lock. If it were released in between, two uploads beginning together could both be given the
  // same clusters.
  std::lock_guard lock{r.mutex};
  hold_reserved_locked(r, *volume, key);
  auto file = volume->begin_file(std::min(max_bytes, volume->free_bytes()));
  if (!file) return fail(drive_error(file.error()));
  auto reservation = std::make_shared<Reservation>(Reservation{key, file->runs(), std::nullopt});
  r.live.push_back(reservation);
  return DriveUpload{image, reserve_bytes, std::move(reservation), std::move(*file)};
}

DriveUpload::DriveUpload(fs::path image, std::uint64_t reserve_bytes,
                         std::shared_ptr<Reservation> reservation, ventoy::PendingFile file)
    : image_(std::move(image)),
      reserve_bytes_(reserve_bytes),
      reservation_(std::move(reservation)),
      file_(std::move(file)) {}

DriveUpload::DriveUpload(DriveUpload&&) noexcept = default;
DriveUpload& DriveUpload::operator=(DriveUpload&&) noexcept = default;

// The registry keeps weak references only: the room goes with the last owner.
DriveUpload::~DriveUpload() = default;

Result<void> DriveUpload::write(std::span<const char> bytes) {
  if (auto why = revoked()) return fail(*why);
  // Subtracting from the capacity avoids the overflow that adding the two sizes could cause. This
  // check also keeps size() from passing capacity(), which the subtraction depends on.
  if (bytes.size() > file_.capacity() - file_.size())
    return fail(AppError::bad_request("Not enough free space on the drive"));
  // statvfs on every piece would cost more than the write: once per 8 MiB is close enough.
  if (reserve_bytes_ && file_.size() + bytes.size() >= checked_at_ + (8u << 20)) {
    checked_at_ = file_.size() + bytes.size();
    auto space = keep_disk_reserve(image_.parent_path(), reserve_bytes_, bytes.size());
    if (!space) return space;
  }
  auto put = file_.append(std::span<const std::uint8_t>{
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!put) return fail(AppError::internal("Failed to write chunk: " + put.error().message));
  return {};
}

// Returns a copy, as the mutex is released on return. What stops a revocation from slipping in
// between this answer and the write that follows is the drive lock: writes hold it shared,
// revocation exclusively.
std::optional<AppError> DriveUpload::revoked() const {
  std::lock_guard lock{reservations().mutex};
  return reservation_->revoked;
}

Result<void> DriveUpload::commit(std::string_view path) {
  if (auto why = revoked()) return fail(*why);
  // This upload's own clusters are still registered, so they are held on this volume too and
  // commit_file cannot use them for anything else.
  auto volume = open_volume(image_);
  if (!volume) return fail(volume.error());
  auto stored = volume->commit_file(path, file_);
  if (!stored) return fail(drive_error(stored.error()));
  {
    std::lock_guard lock{reservations().mutex};
    // From here the stored file owns the clusters. If they stayed registered, they would still be
    // held after the file was deleted, for as long as this object lived. When commit_file fails,
    // this is not reached and the room stays set aside until the upload is dropped.
    reservation_->runs.clear();
  }
  // On disk before the upload is reported done, as an uploaded image is.
  int image_fd = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  if (image_fd < 0 || ::fsync(image_fd) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    if (image_fd >= 0) ::close(image_fd);
    return fail(AppError::internal(std::string{"Failed to sync the drive: "} + std::strerror(e)));
  }
  ::close(image_fd);
  return {};
}

void revoke_drive_uploads(const fs::path& image, const AppError& why) {
  auto key = image.lexically_normal();
  auto& r = reservations();
  std::lock_guard lock{r.mutex};
  // Uploads already revoked are skipped, so the first reason given is the one its owner sees.
  for (const auto& weak : r.live)
    if (auto upload = weak.lock(); upload && upload->image == key && !upload->revoked) {
      upload->revoked = why;
      upload->runs.clear();
    }
}

Result<ventoy::EntryInfo> drive_file_entry(const fs::path& image, std::string_view path) {
  auto volume = open_volume(image);
  if (!volume) return fail(volume.error());
  auto entry = volume->lookup(path);
  if (!entry) return fail(drive_error(entry.error()));
  if (!*entry) return fail(AppError::not_found("File not found: " + std::string{path}));
  if ((*entry)->is_dir) return fail(drive_error(path_error(path, "is a directory")));
  return **entry;
}

Result<std::uint64_t> drive_free_bytes(const fs::path& image) {
  auto volume = open_volume(image);
  if (!volume) return fail(volume.error());
  return volume->free_bytes();
}

}  // namespace tessery::msd
