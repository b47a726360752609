/*
 * Lays out an empty exFAT volume at a byte offset of an open file and builds the up-case table
 * that goes with it. The geometry is computed first, so a size that is too small is refused before
 * anything is written. Then the two boot regions, the FAT, the allocation bitmap, the up-case
 * table and the root directory are written in turn. Bitmap, table and root take the first clusters
 * in that order, and the FAT chains, the bitmap bits and the root's entries must agree on it.
 */
#include "exfat/layout.hpp"
#include "ventoy/exfat.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ventoy {

using namespace exfat;

namespace {

std::uint16_t upcase_unit(std::uint32_t u) {
  auto in = [u](std::uint32_t lo, std::uint32_t hi) { return u >= lo && u <= hi; };
  // Blocks where the capital lies 0x20 lower, for example 0x61 to 0x41. The gaps matter: 0xF7 is
  // the division sign, and 0x3C2, the final sigma, has its own case below.
  if (in(0x61, 0x7A) || in(0xE0, 0xF6) || in(0xF8, 0xFE) || in(0x3B1, 0x3C1) || in(0x3C3, 0x3C9) ||
      in(0x430, 0x44F))
    return static_cast<std::uint16_t>(u - 0x20);
  if (in(0x450, 0x45F)) return static_cast<std::uint16_t>(u - 0x50);
  if (u == 0x131) return 0x49;
  if (u == 0x17F) return 0x53;
  if (u == 0x3C2) return 0x3A3;
  // In these ranges the odd unit is the small letter, so 0x101 becomes 0x100 and 0x100 stays as it
  // is.
  if ((in(0x101, 0x137) || in(0x14B, 0x177) || u == 0x17A || u == 0x17C || u == 0x17E) && (u & 1))
    return static_cast<std::uint16_t>(u - 1);
  // Here the parity is the other way round: 0x13A becomes 0x139.
  if (in(0x13A, 0x148) && !(u & 1)) return static_cast<std::uint16_t>(u - 1);
  return static_cast<std::uint16_t>(u);
}

// The table in the standard's compressed form: runs of units that map to themselves become
// 0xFFFF and the run's length. fsck.exfat 1.2.0 cannot check a table of 64 KiB or more (its
// checksum takes a 16-bit length), so the plain 128 KiB form would never pass it.
std::vector<std::uint8_t> compressed_upcase_table() {
  auto table = build_upcase_table();
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < table.size();) {
    std::size_t run = 0;
    while (i + run < table.size() && table[i + run] == i + run && run < 0xFFFF) ++run;
    // A run costs two units, so a single identity unit is cheaper stored plainly. 0xFFFF is the
    // exception: stored plainly it would look like the start of a run.
    if (run >= 2 || (run == 1 && table[i] == 0xFFFF)) {
      units.push_back(0xFFFF);
      units.push_back(static_cast<std::uint16_t>(run));
      i += run;
    } else {
      units.push_back(table[i]);
      ++i;
    }
  }
  std::vector<std::uint8_t> bytes(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) put_u16(&bytes[i * 2], units[i]);
  return bytes;
}

}  // namespace

std::vector<std::uint16_t> build_upcase_table() {
  std::vector<std::uint16_t> table(65536);
  for (std::uint32_t i = 0; i < table.size(); ++i) table[i] = upcase_unit(i);
  return table;
}

Result<void> format_exfat(int fd, std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t sectors = size / 512;
  // Clusters are 4 KiB below 256 MiB, 32 KiB below 8 GiB and 128 KiB from there on.
  const unsigned shift = size < 256ull << 20 ? 3 : size < 8ull << 30 ? 6 : 8;
  const std::uint32_t cluster = 512u << shift;
  // Must come before the subtractions below, which are unsigned and would wrap on a tiny size.
  if (sectors < 4096) return fail(Error::fs("Partition too small for exFAT"));
  const std::uint32_t fat_offset = 24;
  // Four bytes per cluster; 519 is 8 bytes for the two reserved entries plus 511 to round up. For
  // 64 MiB: 131072 sectors give 16377 clusters at most, hence 128 FAT sectors, a heap at sector
  // 152 and 16365 real clusters.
  const auto fat_length = static_cast<std::uint32_t>(((((sectors - 56) >> shift) * 4) + 519) / 512);
  const std::uint32_t heap_offset = fat_offset + fat_length;
  const auto count = static_cast<std::uint32_t>((sectors - heap_offset) >> shift);
  const std::uint64_t bitmap_bytes = (count + 7) / 8;
  // The bitmap takes as many clusters as it needs; on every size the drive API makes it is one.
  const auto bitmap_clusters = static_cast<std::uint32_t>((bitmap_bytes + cluster - 1) / cluster);
  const auto upcase = compressed_upcase_table();
  const auto upcase_clusters = static_cast<std::uint32_t>((upcase.size() + cluster - 1) / cluster);
  const std::uint32_t upcase_first = 2 + bitmap_clusters;
  const std::uint32_t root = upcase_first + upcase_clusters;
  if (root - 2 + 1 > count) return fail(Error::fs("Partition too small for exFAT"));

  // Boot region: boot sector, eight extended boot sectors, OEM and reserved sectors, checksum.
  std::vector<std::uint8_t> region(12 * 512, 0);
  auto* boot = region.data();
  boot[0] = 0xEB;
  boot[1] = 0x76;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "EXFAT   ", 8);
  put_u64(boot + 72, sectors);
  put_u32(boot + 80, fat_offset);
  put_u32(boot + 84, fat_length);
  put_u32(boot + 88, heap_offset);
  put_u32(boot + 92, count);
  put_u32(boot + 96, root);
  auto now = std::time(nullptr);
  put_u32(boot + 100, now > 0 ? static_cast<std::uint32_t>(now) : 0x12345678u);
  put_u16(boot + 104, 0x0100);
  boot[108] = 9;
  boot[109] = static_cast<std::uint8_t>(shift);
  boot[110] = 1;
  boot[111] = 0x80;
  boot[112] = 0xFF;
  boot[510] = 0x55;
  boot[511] = 0xAA;
  // Covers the first 11 sectors; the twelfth is then filled with 128 copies of the sum.
  const auto sum = boot_checksum(region.data(), 11 * 512);
  for (int i = 0; i < 128; ++i) put_u32(&region[11 * 512 + i * 4], sum);
  // The main region and its backup take sectors 0 to 23, which is why the FAT starts at 24.
  for (std::uint64_t at : {offset, offset + 12 * 512}) {
    auto w = write_at(fd, region.data(), region.size(), at);
    if (!w) return w;
  }

  // FAT: the media entries, then the bitmap, the up-case table and the root, each one chain.
  const std::uint32_t used_clusters = root - 1;  // clusters 2 .. root
  std::vector<std::uint8_t> fat((std::size_t{used_clusters} + 2) * 4, 0);
  put_u32(&fat[0], 0xFFFFFFF8);
  put_u32(&fat[4], 0xFFFFFFFF);
  auto link = [&](std::uint32_t first, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i)
      put_u32(&fat[(first + i) * 4], i + 1 < n ? first + i + 1 : 0xFFFFFFFF);
  };
  link(2, bitmap_clusters);
  link(upcase_first, upcase_clusters);
  link(root, 1);
  // The whole FAT region is cleared first: the image may be an old one being rebuilt.
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  const std::uint64_t fat_pos = offset + std::uint64_t{fat_offset} * 512;
  for (std::uint64_t done = 0; done < std::uint64_t{fat_length} * 512;) {
    auto n = std::min<std::uint64_t>(zeros.size(), std::uint64_t{fat_length} * 512 - done);
    auto w = write_at(fd, zeros.data(), n, fat_pos + done);
    if (!w) return w;
    done += n;
  }
  auto w = write_at(fd, fat.data(), fat.size(), fat_pos);
  if (!w) return w;

  const std::uint64_t heap = offset + std::uint64_t{heap_offset} * 512;
  // Cluster numbers start at 2, so cluster 2 is the first one of the heap.
  auto cluster_pos = [&](std::uint32_t c) { return heap + std::uint64_t{c - 2} * cluster; };

  // Sized in whole clusters, so that old bytes behind the last used bit are cleared too.
  std::vector<std::uint8_t> bitmap(std::size_t{bitmap_clusters} * cluster, 0);
  for (std::uint32_t c = 2; c <= root; ++c)
    bitmap[(c - 2) / 8] |= static_cast<std::uint8_t>(1u << ((c - 2) % 8));
  w = write_at(fd, bitmap.data(), bitmap.size(), cluster_pos(2));
  if (!w) return w;

  const auto upcase_sum = table_checksum(upcase.data(), upcase.size());
  w = write_at(fd, upcase.data(), upcase.size(), cluster_pos(upcase_first));
  if (!w) return w;

  // The zeroed remainder doubles as the end-of-directory marker after the three entries.
  std::vector<std::uint8_t> dir(cluster, 0);
  auto* label = dir.data();
  label[0] = 0x83;
  const std::u16string name = u"Tessery";
  label[1] = static_cast<std::uint8_t>(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) put_u16(label + 2 + i * 2, name[i]);
  auto* bitmap_entry = dir.data() + 32;
  bitmap_entry[0] = 0x81;
  put_u32(bitmap_entry + 20, 2);
  put_u64(bitmap_entry + 24, bitmap_bytes);
  auto* upcase_entry = dir.data() + 64;
  upcase_entry[0] = 0x82;
  put_u32(upcase_entry + 4, upcase_sum);
  put_u32(upcase_entry + 20, upcase_first);
  put_u64(upcase_entry + 24, upcase.size());
  return write_at(fd, dir.data(), dir.size(), cluster_pos(root));
}

}  // namespace ventoy
