// An exFAT volume from elsewhere (an uploaded or attached image): opened, listed, read and
// changed. The input describes a 4 MiB image as pieces: a 4-byte little-endian offset, a 2-byte
// length and that many bytes, again and again; the rest of the image is zero.
#include "ventoy/exfat.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kImageSize = 4 * 1024 * 1024;

int image_fd() {
  static int fd = [] {
    int f = ::memfd_create("exfat-fuzz", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

void lay_out(std::span<const std::uint8_t> input) {
  int fd = image_fd();
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, kImageSize) != 0) std::abort();
  while (input.size() >= 6) {
    std::uint64_t offset = input[0] | input[1] << 8 | input[2] << 16 | std::uint32_t{input[3]} << 24;
    std::size_t length = input[4] | input[5] << 8;
    input = input.subspan(6);
    length = std::min(length, input.size());
    if (offset < kImageSize) {
      auto n = std::min<std::uint64_t>(length, kImageSize - offset);
      if (::pwrite(fd, input.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
        std::abort();
    }
    input = input.subspan(length);
  }
}

void walk(ventoy::ExfatVolume& volume, const std::string& path, int depth, int& budget) {
  auto items = volume.list(path);
  if (!items) return;
  for (const auto& item : *items) {
    if (--budget < 0) return;
    auto found = volume.lookup(item.path);
    if (!found || !*found) continue;
    if (item.is_dir) {
      if (depth < 4) walk(volume, item.path, depth + 1, budget);
      continue;
    }
    std::uint8_t some[512];
    (void)volume.read_at(**found, 0, some);
    (void)volume.read_at(**found, (*found)->size / 2, some);
    std::size_t total = 0;
    (void)volume.read_file(**found, [&](std::span<const std::uint8_t> chunk) {
      total += chunk.size();
      return total < 256 * 1024;
    }, 4096);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lay_out({data, size});
  auto volume = ventoy::ExfatVolume::open("/proc/self/fd/" + std::to_string(image_fd()), 0);
  if (!volume) return 0;
  int budget = 256;
  walk(*volume, "/", 0, budget);
  (void)volume->used_bytes();
  (void)volume->free_bytes();
  // Changes to a damaged volume must fail cleanly, never write outside it.
  std::string text = "hello";
  auto source = [&](std::span<std::uint8_t> into) -> ventoy::Result<std::size_t> {
    auto n = std::min(into.size(), text.size());
    std::copy_n(text.begin(), n, into.begin());
    return n;
  };
  (void)volume->mkdir("fuzz/dir", true);
  (void)volume->write_file("fuzz/dir/file.txt", text.size(), source);
  (void)volume->remove("fuzz");
  return 0;
}
