/*
 * Describes the image files in a directory, cleans file names that come from outside, and writes
 * new files in stages. No index is kept: `list_images` reads the directory each time and
 * `find_image` compares the ids computed from the names. A `StagedFile` goes through `create`,
 * `write`, `finish` and `commit` in that order, and until `commit` succeeds its destructor removes
 * the file. The disk reserve is tested at creation and again as the file grows.
 */
#include "msd/image.hpp"

#include "auth/user_store.hpp"
#include "utils/json_writer.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tessery::msd {
namespace fs = std::filesystem;
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::msd::image");
  return *logger;
}

std::string errno_text(int e) {
  return std::string{std::strerror(e)} + " (os error " + std::to_string(e) + ")";
}

// Unicode white space at `s[i]`: its length in bytes, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  // The ASCII spaces are matched by byte; the others are compared as UTF-8 sequences of two or
  // three bytes.
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto tail = s.substr(i);
  for (std::string_view space :
       {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
        "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
        "\u3000"})
    if (tail.starts_with(space)) return space.size();
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto n = space_at(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The space must fill the whole last character. Broken bytes at the end give 0 here and stop
    // the trimming.
    if (space_at(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (!len || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF has the right
    // bit pattern but decodes to 0x2F, which is below 0x80 and so fails for two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Creation time as the file system records it. Where it records none, or the call fails, the
// result is the time of this call and so differs from one call to the next.
std::chrono::system_clock::time_point birth_time(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) &&
      sx.stx_btime.tv_sec > 0)
    return std::chrono::system_clock::time_point{std::chrono::seconds(sx.stx_btime.tv_sec) +
                                                 std::chrono::nanoseconds(sx.stx_btime.tv_nsec)};
  return std::chrono::system_clock::now();
}

}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(time);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = buf;
  // Whole seconds get no fraction. Half a second is printed as ".500000000" and cut to ".5"; the
  // loop stops at a nonzero digit, which exists because `nanos` is not 0.
  if (nanos) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

std::string image_info_json(const ImageInfo& image) {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object();
  w.key("id").value(image.id);
  // A name on disk need not be UTF-8; the id still finds the file by its exact bytes.
  w.key("name").value(utils::lossy_utf8(image.name));
  w.key("size").value(static_cast<std::uint64_t>(image.size));
  w.key("created_at").value(format_rfc3339(image.created_at));
  w.end_object();
  return out;
}

// A hash of the bytes and their positions, wrapping at 64 bits, printed as hex without leading
// zeros. For "ab": (0 + 1 * 97) * 31 = 3007, then (3007 + 2 * 98) * 31 = 99293, which is "183dd".
// The id depends on the name alone, so a renamed file gets a new id and replaced content keeps the
// old one.
std::string image_id(std::string_view name) {
  std::uint64_t h = 0, w = 1;
  for (unsigned char b : name) {
    h = (h + w * b) * 31;
    ++w;
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
  return buf;
}

Result<void> ensure_images_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::internal("Failed to create images directory: " + ec.message()));
  return {};
}

std::optional<ImageInfo> image_info(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A file that is missing or has no readable size gives none rather than an error; the callers
  // decide what that means.
  if (ec || !path.has_filename()) return std::nullopt;
  ImageInfo info;
  info.name = path.filename().string();
  info.id = image_id(info.name);
  info.path = path;
  info.size = size;
  info.created_at = birth_time(path);
  return info;
}

Result<ImageInfo> image_info_in(const fs::path& dir, std::string_view name) {
  auto info = image_info(dir / name);
  if (!info) return fail(AppError::not_found("Image " + std::string{name} + " not found"));
  return *info;
}

Result<std::vector<ImageInfo>> list_images(const fs::path& dir) {
  auto made = ensure_images_dir(dir);
  if (!made) return fail(made.error());
  std::error_code ec;
  fs::directory_iterator it{dir, ec};
  if (ec) return fail(AppError::internal("Failed to read images directory: " + ec.message()));
  std::vector<ImageInfo> images;
  for (; it != fs::directory_iterator{}; it.increment(ec)) {
    if (ec) return fail(AppError::internal("Failed to read directory entry: " + ec.message()));
    auto name = it->path().filename().string();
    // Files still being staged lie in the same directory and must not show up as images.
    if (name.starts_with(kUploadPrefix) || name.starts_with(kDownloadPrefix)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // A file may vanish between the listing and this call; it is then left out and the list still
    // succeeds.
    if (auto info = image_info(it->path())) images.push_back(std::move(*info));
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop stops and the error
  // is seen here.
  if (ec) return fail(AppError::internal("Failed to read directory entry: " + ec.message()));
  // Newest first; images with equal times keep the directory's order.
  std::stable_sort(images.begin(), images.end(), [](const ImageInfo& a, const ImageInfo& b) {
    return a.created_at > b.created_at;
  });
  return images;
}

Result<ImageInfo> find_image(const fs::path& dir, std::string_view id) {
  auto images = list_images(dir);
  if (!images) return fail(images.error());
  // Should two names share an id, the newest image wins, because the list is sorted.
  for (auto& image : *images)
    if (image.id == id) return image;
  return fail(AppError::not_found("Image " + std::string{id} + " not found"));
}

// Makes one path component of at most 255 bytes: "..a/b" becomes "..a_b" and then "a_b". The
// result can be empty, for blank input or dots alone, and the caller has to check for that.
std::string sanitize_image_filename(std::string_view name) {
  auto trimmed = trim_unicode(name);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    auto u = static_cast<unsigned char>(c);
    bool bad =
        u < 0x20 || u == 0x7F || std::string_view{"/\\:*?\"<>|"}.find(c) != std::string_view::npos;
    out.push_back(bad ? '_' : c);
  }
  // Without its leading dots a name can be neither "." nor ".." nor a hidden file.
  out.erase(
      0, out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
  if (out.size() > 255) {
    // `out[cut]` is the first byte to go. If it continues a character, the cut moves back to that
    // character's lead byte: a two-byte character at 254 and 255 gives a length of 254.
    std::size_t cut = 255;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::optional<std::string> filename_from_content_disposition(std::string_view value) {
  // The extended form is preferred over the plain one. Without the two quotes, or with an empty
  // name, the search goes on below with "filename=".
  if (auto star = value.find("filename*="); star != std::string_view::npos) {
    auto rest = value.substr(star + 10);
    if (auto quotes = rest.find("''"); quotes != std::string_view::npos) {
      auto candidate = rest.substr(quotes + 2);
      // The parameter is cut at ";" before decoding, so an encoded "%3B" stays part of the name.
      candidate = candidate.substr(0, candidate.find(';'));
      candidate = trim_unicode(candidate);
      std::string decoded;
      for (std::size_t i = 0; i < candidate.size(); ++i) {
        if (candidate[i] == '%' && i + 2 < candidate.size() && hex_value(candidate[i + 1]) >= 0 &&
            hex_value(candidate[i + 2]) >= 0) {
          decoded.push_back(
              static_cast<char>(hex_value(candidate[i + 1]) * 16 + hex_value(candidate[i + 2])));
          i += 2;
        } else {
          decoded.push_back(candidate[i]);
        }
      }
      // A name that does not decode to UTF-8 ends the search; the plain form is not tried.
      if (!valid_utf8(decoded)) return std::nullopt;
      auto name = strip_quotes(decoded);
      if (!name.empty()) return std::string{name};
    }
  }
  auto plain = value.find("filename=");
  if (plain == std::string_view::npos) return std::nullopt;
  auto candidate = value.substr(plain + 9);
  candidate = strip_quotes(trim_unicode(candidate.substr(0, candidate.find(';'))));
  if (candidate.empty()) return std::nullopt;
  return std::string{candidate};
}

// Builds both forms of the name. For `a "b.img` the plain one is `a _b.img`, as a quote or
// backslash would break the quoted text, and the encoded one is `a%20%22b.img`, which keeps the
// exact bytes.
std::string attachment_disposition(std::string_view name) {
  std::string plain, encoded;
  for (unsigned char c : name) {
    plain.push_back(c < 0x20 || c == 0x7F || c == '"' || c == '\\' ? '_' : static_cast<char>(c));
    if (std::isalnum(c) ||
        std::string_view{"!#$&+-.^_`|~"}.find(static_cast<char>(c)) != std::string_view::npos) {
      encoded.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      encoded += buf;
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // `f_bavail` counts the blocks open to ordinary users, without those kept for root, in units of
  // `f_frsize`.
  return std::uint64_t{st.f_bavail} * st.f_frsize;
}

std::string new_uuid() { return auth::new_uuid_v4(); }

// --- StagedFile ---------------------------------------------------------------------------

StagedFile::StagedFile(fs::path path, int fd, Limits limits)
    : path_(std::move(path)), fd_(fd), limits_(std::move(limits)) {}

// The source gives up the descriptor and counts as committed, so its destructor neither closes nor
// removes what now belongs to the new object.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      limits_(std::move(other.limits_)),
      size_(other.size_),
      checked_at_(other.checked_at_),
      committed_(std::exchange(other.committed_, true)) {}

StagedFile::~StagedFile() {
  if (!committed_) discard();
  // Still open here only when the file was committed without `finish`, since `discard` closes it
  // itself.
  if (fd_ >= 0) ::close(fd_);
}

Result<StagedFile> StagedFile::create(const fs::path& dir, std::string_view prefix, Limits limits) {
  auto path = dir / (std::string{prefix} + new_uuid());
  // `O_EXCL` makes the call fail on an existing path, so two transfers never share a file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::internal("Failed to create temp file: " + errno_text(errno)));
  // The object exists before the space check, so a refusal there also closes and removes the new
  // file.
  StagedFile file{std::move(path), fd, std::move(limits)};
  auto space = file.check_space(0);
  if (!space) return fail(space.error());
  return file;
}

void StagedFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!committed_ && !path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // Marks the path as dealt with, so a second call or the destructor does not remove it again.
  committed_ = true;
}

Result<void> StagedFile::check_space(std::uint64_t more) {
  if (limits_.reserve_bytes == 0) return {};
  // statvfs on every piece would cost more than the write: once per 8 MiB is close enough.
  if (size_ + more < checked_at_ + (8u << 20) && size_ != 0) return {};
  checked_at_ = size_ + more;
  return keep_disk_reserve(path_.parent_path(), limits_.reserve_bytes, more);
}

Result<void> keep_disk_reserve(const fs::path& dir, std::uint64_t reserve_bytes,
                               std::uint64_t more) {
  auto free = free_space(dir);
  // When the free space cannot be read, the write is allowed.
  if (free && *free < reserve_bytes + more)
    return fail(AppError::internal("Not enough disk space: " + std::to_string(reserve_bytes >> 20) +
                                   " MiB must stay free on the data disk"));
  return {};
}

Result<void> StagedFile::write(std::span<const char> bytes) {
  if (fd_ < 0) return fail(AppError::internal(std::string{limits_.write_failed} + ": file closed"));
  // A file of exactly `max_bytes` is still accepted.
  if (size_ + bytes.size() > limits_.max_bytes) return fail(AppError::internal(limits_.too_large));
  auto space = check_space(bytes.size());
  if (!space) return space;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Zero blocks of 4 KiB are skipped as holes; the length is fixed in `finish`.
    std::size_t block = std::min<std::size_t>(4096, bytes.size() - i);
    // Only a full block counts as a hole; a shorter rest is written even if it is all zeros.
    bool zero = block == 4096 && std::all_of(bytes.begin() + i, bytes.begin() + i + block,
                                             [](char c) { return c == 0; });
    if (zero) {
      i += block;
      continue;
    }
    // Gathers the following blocks up to the next zero block, so that a stretch of data goes out
    // in one call instead of one per 4 KiB.
    std::size_t run = block;
    while (i + run < bytes.size()) {
      std::size_t next = std::min<std::size_t>(4096, bytes.size() - i - run);
      if (next == 4096 && std::all_of(bytes.begin() + i + run, bytes.begin() + i + run + next,
                                      [](char c) { return c == 0; }))
        break;
      run += next;
    }
    std::size_t done = 0;
    while (done < run) {
      // The offset is given explicitly because skipped blocks do not move a file position. A short
      // write continues at `done`, and an interrupted one is repeated.
      auto put =
          ::pwrite(fd_, bytes.data() + i + done, run - done, static_cast<off_t>(size_ + i + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0)
        return fail(AppError::internal(std::string{limits_.write_failed} + ": " +
                                       errno_text(put == 0 ? EIO : errno)));
      done += static_cast<std::size_t>(put);
    }
    i += run;
  }
  // Advanced only after the whole piece is written; after an error `size_` still holds the old
  // length.
  size_ += bytes.size();
  return {};
}

Result<void> StagedFile::finish() {
  if (fd_ < 0) return fail(AppError::internal("Failed to flush file: file closed"));
  // A file that ends in a skipped block is shorter than `size_` until this call extends it. The
  // sync must come after it to include the new length.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 ||
      (limits_.sync_on_finish && ::fsync(fd_) != 0))
    return fail(AppError::internal("Failed to flush file: " + errno_text(errno)));
  ::close(fd_);
  fd_ = -1;
  return {};
}

// Asks by path, since the descriptor is already closed after `finish`.
Result<std::uint64_t> StagedFile::stored_size() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0)
    return fail(AppError::internal("Failed to read file metadata: " + errno_text(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> StagedFile::commit(const fs::path& target) {
  // The check for an existing target and the rename are one atomic step, so of two transfers to
  // the same name the second gets `EEXIST`. Since `committed_` stays false on failure, the
  // destructor then removes the staged file.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EEXIST)
      return fail(AppError::bad_request("Image already exists: " + target.filename().string()));
    return fail(AppError::internal(std::string{limits_.move_failed} + ": " + errno_text(e)));
  }
  committed_ = true;
  log().debug("Stored {} as {}", path_.filename().string(), target.string());
  return {};
}

}  // namespace tessery::msd
