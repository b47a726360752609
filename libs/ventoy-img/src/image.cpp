#include "ventoy/image.hpp"
#include "exfat/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace ventoy {

using exfat::write_at;

namespace {

struct Resources {
  std::vector<std::uint8_t> boot;
  std::vector<std::uint8_t> core;
  std::vector<std::uint8_t> disk;
};

std::mutex resources_mutex;
std::optional<Resources> resources;  // set once, never replaced

std::optional<Resources> loaded_resources() {
  std::lock_guard lock{resources_mutex};
  return resources;
}

void info(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  std::ifstream in{path, std::ios::binary};
  if (!in)
    return fail(Error{Error::Kind::resource, "Failed to read " + path.string() + ": cannot open"});
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (in.bad())
    return fail(Error{Error::Kind::resource, "Failed to read " + path.string() + ": read error"});
  return bytes;
}

void put_partition(std::uint8_t* entry, std::uint8_t status, std::uint8_t type, std::uint64_t start,
                   std::uint64_t count) {
  entry[0] = status;
  entry[1] = 0xFE;
  entry[2] = 0xFF;
  entry[3] = 0xFF;
  entry[4] = type;
  entry[5] = 0xFE;
  entry[6] = 0xFF;
  entry[7] = 0xFF;
  exfat::put_u32(entry + 8, static_cast<std::uint32_t>(start));
  exfat::put_u32(entry + 12, static_cast<std::uint32_t>(count));
}

}  // namespace

Result<std::uint64_t> parse_size(std::string_view text) {
  std::string s{text};
  auto first = s.find_first_not_of(" \t\n\r\f\v");
  s = first == std::string::npos ? ""
                                 : s.substr(first, s.find_last_not_of(" \t\n\r\f\v") - first + 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  const Error bad{Error::Kind::size_parse, s};
  std::uint64_t multiplier = 1;
  std::string digits = s;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
        multiplier = 1024;
        break;
      case 'M':
        multiplier = 1048576;
        break;
      case 'G':
        multiplier = 1073741824;
        break;
      default:
        break;
    }
    if (multiplier != 1) digits.pop_back();
  }
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail(bad);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (value > (UINT64_MAX - (c - '0')) / 10) return fail(bad);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT64_MAX / multiplier) return fail(bad);
  return value * multiplier;
}

Result<ImageLayout> compute_layout(std::uint64_t bytes) {
  if (bytes < kMinImageSize)
    return fail(
        Error{Error::Kind::invalid_size, std::to_string(bytes / 1048576) + "MB (minimum 64MB)"});
  // Beyond 2 TiB the MBR fields cannot hold the sectors.
  if (bytes / kSectorSize > 0xFFFFFFFFull)
    return fail(Error{Error::Kind::partition, "Image too large for an MBR partition table"});
  ImageLayout layout;
  layout.total_sectors = bytes / kSectorSize;
  const std::uint64_t aligned = (bytes / 4096) * 8;
  layout.data_start = kDataStartSector;
  layout.efi_sectors = kEfiSectors;
  layout.efi_start = aligned - kEfiSectors;
  layout.data_sectors = aligned - kEfiSectors - kDataStartSector;
  return layout;
}

bool resources_loaded() { return loaded_resources().has_value(); }

Result<void> init_resources(const std::filesystem::path& dir) {
  if (resources_loaded()) return {};
  Resources loaded;
  std::error_code ec;
  for (const char* name : {"boot.img", "core.img", "ventoy.disk.img"}) {
    auto path = dir / name;
    if (!std::filesystem::exists(path, ec))
      return fail(
          Error{Error::Kind::resource, std::string{name} + " not found at " + path.string()});
  }
  auto boot = read_whole(dir / "boot.img");
  if (!boot) return fail(boot.error());
  auto core = read_whole(dir / "core.img");
  if (!core) return fail(core.error());
  auto disk = read_whole(dir / "ventoy.disk.img");
  if (!disk) return fail(disk.error());
  if (boot->size() != 512)
    return fail(Error{
        Error::Kind::resource,
        "boot.img has invalid size: " + std::to_string(boot->size()) + " bytes (expected 512)"});
  std::lock_guard lock{resources_mutex};
  if (!resources) resources = Resources{std::move(*boot), std::move(*core), std::move(*disk)};
  return {};
}

Result<VentoyImage> create_image(const std::filesystem::path& path, std::string_view size_text) {
  auto size = parse_size(size_text);
  if (!size) return fail(size.error());
  auto layout = compute_layout(*size);
  if (!layout) return fail(layout.error());
  info("[INFO] Creating " + std::to_string(*size / 1048576) + "MB image: " + path.string() + "\n");

  File file{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (file.get() < 0) return fail(errno_error("create " + path.string()));
  if (::ftruncate(file.get(), static_cast<off_t>(*size)) != 0)
    return fail(errno_error("set length"));

  info("[INFO] Writing boot code...\n");
  auto res = loaded_resources();
  const Error missing{Error::Kind::resource,
                      "Resources not initialized. Call init_resources() first."};
  if (!res) return fail(missing);
  auto w = write_at(file.get(), res->boot.data(), 440, 0);
  if (!w) return fail(w.error());
  w = write_at(file.get(), res->core.data(), std::min(res->core.size(), kCoreImgLimit), 512);
  if (!w) return fail(w.error());

  info("[INFO] Writing MBR partition table...\n");
  info("  Data partition: sector " + std::to_string(layout->data_start) + " - " +
       std::to_string(layout->efi_start - 1) + " (" + std::to_string(layout->data_sectors / 2048) +
       " MB)\n");
  info("  EFI partition:  sector " + std::to_string(layout->efi_start) + " - " +
       std::to_string(layout->efi_start + layout->efi_sectors - 1) + " (32 MB)\n");
  std::uint8_t table[66] = {};
  put_partition(table, 0x80, 0x07, layout->data_start, layout->data_sectors);
  put_partition(table + 16, 0x00, 0xEF, layout->efi_start, layout->efi_sectors);
  table[64] = 0x55;
  table[65] = 0xAA;
  w = write_at(file.get(), table, sizeof table, 446);
  if (!w) return fail(w.error());

  info("[INFO] Writing Ventoy signature...\n");
  w = write_at(file.get(), kVentoySignature.data(), kVentoySignature.size(), 400);
  if (!w) return fail(w.error());

  info("[INFO] Writing EFI partition...\n");
  w = write_at(file.get(), res->disk.data(),
               std::min<std::size_t>(res->disk.size(), kEfiSectors * kSectorSize),
               layout->efi_start * kSectorSize);
  if (!w) return fail(w.error());

  info("[INFO] Formatting data partition as exFAT...\n");
  w = format_exfat(file.get(), layout->data_start * kSectorSize,
                   layout->data_sectors * kSectorSize);
  if (!w) return fail(w.error());
  if (::fsync(file.get()) != 0) return fail(errno_error("sync"));
  info("[INFO] Ventoy IMG created successfully!\n");
  return VentoyImage{path, *layout};
}

Result<VentoyImage> open_ventoy_image(const std::filesystem::path& path) {
  File file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.get() < 0) return fail(errno_error("open " + path.string()));
  std::uint8_t signature[16];
  auto got = ::pread(file.get(), signature, sizeof signature, 400);
  if (got != static_cast<ssize_t>(sizeof signature) ||
      !std::equal(kVentoySignature.begin(), kVentoySignature.end(), signature))
    return fail(Error{Error::Kind::image, "Invalid Ventoy signature in " + path.string()});
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(errno_error("stat " + path.string()));
  auto layout = compute_layout(static_cast<std::uint64_t>(st.st_size));
  if (!layout) return fail(layout.error());
  return VentoyImage{path, *layout};
}

}  // namespace ventoy
