/*
 * Reads and changes an exFAT volume inside an image. Opening it loads the FAT, the allocation
 * bitmap and the up-case table into memory; paths are then walked from the root by reading
 * directories whole and decoding their entry sets. Cluster changes are made in memory and reach
 * the disk through flush_metadata, while entry sets are written at once. A new file passes through
 * begin_file, which holds clusters, append, which fills them, and commit_file, which links them
 * under a name. Held clusters count as used, so another allocation on the same object passes them
 * by.
 */
#include "exfat/layout.hpp"
#include "ventoy/exfat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <utility>

namespace ventoy {

using namespace exfat;

namespace {

// Marks the end of a directory: this entry and those behind it are unused.
constexpr std::uint8_t kTypeEnd = 0x00;
constexpr std::uint8_t kTypeBitmap = 0x81;
constexpr std::uint8_t kTypeUpcase = 0x82;
constexpr std::uint8_t kTypeFile = 0x85;
constexpr std::uint8_t kTypeStream = 0xC0;
constexpr std::uint8_t kTypeName = 0xC1;
constexpr std::uint8_t kFlagAllocPossible = 0x01;
// The clusters follow one another on disk; their number comes from the length, and the FAT is not
// consulted.
constexpr std::uint8_t kFlagNoFatChain = 0x02;
constexpr std::uint16_t kAttrDirectory = 0x10;
constexpr std::uint16_t kAttrArchive = 0x20;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFF;

// The top bit alone tells a live entry from a deleted one: 0x85 is a file entry, 0x05 the same
// entry after deletion.
bool in_use(std::uint8_t type) { return type & 0x80; }

// Empty parts are dropped, so "/a//b/" gives "a" and "b", while "" and "/" give no parts, which
// callers treat as the root.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Joins the first `count` parts without a leading slash; `count` must not exceed the number of
// parts.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The time half of an exFAT timestamp is today's UTC time; the date half is fixed.
std::uint32_t entry_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Seconds are kept in steps of two to fit five bits: 13:45:30 becomes 15 | 45 << 5 | 13 << 11,
  // which is 28079.
  std::uint32_t time = (utc.tm_sec / 2) | (utc.tm_min << 5) | (utc.tm_hour << 11);
  return time | (std::uint32_t{0x5A21} << 16);
}

}  // namespace

// A directory read whole: its clusters in order and their bytes.
struct Directory {
  std::uint32_t first_cluster = 0;
  bool contiguous = false;
  // Parallel to `data`: the bytes of clusters[i] start at i * cluster_bytes, which load_dir sets
  // up and grow keeps true.
  std::vector<std::uint32_t> clusters;
  std::vector<std::uint8_t> data;
  // Where the directory's own entry set sits in its parent; the root has none.
  std::optional<std::uint32_t> parent_first;
  // Has a meaning only when `parent_first` is set.
  std::size_t entry_offset = 0;
};

// One entry set found in a directory buffer.
struct FoundSet {
  std::size_t offset = 0;  // of the file entry
  std::size_t count = 0;   // entries, the file entry included
  EntryInfo info;
};

// The state behind a volume: the descriptor it owns, the geometry from the boot sector, and whole
// copies of FAT and bitmap. The setters for these copies touch memory and widen a dirty range;
// whoever calls them must end with flush_metadata, or the disk does not learn of the change.
struct ExfatVolume::Impl {
  int fd = -1;
  std::uint64_t part_offset = 0;
  std::uint32_t bytes_per_sector = 512;
  std::uint32_t cluster_bytes = 0;
  std::uint32_t fat_offset = 0;
  std::uint32_t heap_offset = 0;
  std::uint32_t count = 0;
  std::uint32_t root = 0;
  std::vector<std::uint32_t> fat;  // entries 0 .. count + 1
  // Half-open range of changed FAT entries; low above high, as here, means nothing is dirty.
  std::size_t fat_dirty_lo = SIZE_MAX, fat_dirty_hi = 0;
  // Bit 0 of byte 0 stands for cluster 2, so the bit of cluster c is c - 2.
  std::vector<std::uint8_t> bitmap;
  std::uint32_t bitmap_first = 0;
  // The same kind of range as for the FAT, but counted in bytes of the bitmap.
  std::size_t bitmap_dirty_lo = SIZE_MAX, bitmap_dirty_hi = 0;
  std::vector<std::uint16_t> upcase;
  // Clusters promised to pending files. They are kept apart from `bitmap` so that a flush never
  // writes them out as allocated.
  std::vector<std::uint8_t> held;  // like `bitmap`; empty while nothing is held
  std::pair<std::uint32_t, std::vector<std::uint32_t>> read_chain;  // of the file read last

  // The early error returns of ExfatVolume::open rely on this to close the image.
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Needs c >= 2, or the subtraction wraps. With the partition at byte 1048576, the heap at sector
  // 152, 512-byte sectors and 4096-byte clusters, cluster 5 lies at 1048576 + 77824 + 12288 =
  // 1138688.
  std::uint64_t cluster_pos(std::uint32_t c) const {
    return part_offset + std::uint64_t{heap_offset} * bytes_per_sector +
           std::uint64_t{c - 2} * cluster_bytes;
  }
  // Two numbers are reserved, so `count` clusters run from 2 to count + 1. The lookups in the FAT
  // and the bitmap do no check of their own and depend on this one.
  bool valid_cluster(std::uint32_t c) const { return c >= 2 && c < count + 2; }

  Result<void> pread_all(void* into, std::size_t n, std::uint64_t at) const {
    auto* p = static_cast<std::uint8_t*>(into);
    while (n > 0) {
      auto got = ::pread(fd, p, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(errno_error("read"));
      // A read of zero bytes is the end of the file; without this check the loop would never
      // finish.
      if (got == 0) return fail(Error::io("read: unexpected end of image"));
      p += got;
      n -= static_cast<std::size_t>(got);
      at += static_cast<std::uint64_t>(got);
    }
    return {};
  }
  Result<void> pwrite_all(const void* from, std::size_t n, std::uint64_t at) const {
    return write_at(fd, from, n, at);
  }

  // --- FAT and bitmap ---------------------------------------------------------------------
  void set_fat(std::uint32_t c, std::uint32_t value) {
    fat[c] = value;
    // The upper bound is exclusive, hence c + 1 on the next line.
    fat_dirty_lo = std::min<std::size_t>(fat_dirty_lo, c);
    fat_dirty_hi = std::max<std::size_t>(fat_dirty_hi, c + 1);
  }
  bool allocated(std::uint32_t c) const {
    auto bit = c - 2;
    return bitmap[bit / 8] & (1u << (bit % 8));
  }
  bool is_held(std::uint32_t c) const {
    auto bit = c - 2;
    return !held.empty() && (held[bit / 8] & (1u << (bit % 8)));
  }
  // The test for a free cluster must ask both maps: the bitmap alone does not know of clusters
  // held for a pending file.
  bool taken(std::uint32_t c) const { return allocated(c) || is_held(c); }
  void set_held(const ClusterRun& run, bool on) {
    // Created on first use, which is why readers check for an empty vector first.
    if (held.empty()) held.resize(bitmap.size());
    for (std::uint32_t c = run.first; c < run.first + run.count; ++c) {
      // Runs can come from outside through hold, so numbers beyond this volume are skipped instead
      // of indexing past the map.
      if (!valid_cluster(c)) continue;
      auto bit = c - 2;
      if (on)
        held[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
      else
        held[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
    }
  }
  void set_allocated(std::uint32_t c, bool on) {
    auto bit = c - 2;
    if (on)
      bitmap[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    else
      bitmap[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
    bitmap_dirty_lo = std::min<std::size_t>(bitmap_dirty_lo, bit / 8);
    bitmap_dirty_hi = std::max<std::size_t>(bitmap_dirty_hi, bit / 8 + 1);
  }

  // Writes the changed parts of the bitmap and the FAT.
  Result<void> flush_metadata() {
    // One write covers the span from the lowest to the highest change, unchanged bytes between
    // them included. A range is reset only after its write succeeded, so a later flush tries
    // again.
    if (bitmap_dirty_lo < bitmap_dirty_hi) {
      auto at = cluster_pos(bitmap_first) + bitmap_dirty_lo;
      auto w = pwrite_all(bitmap.data() + bitmap_dirty_lo, bitmap_dirty_hi - bitmap_dirty_lo, at);
      if (!w) return w;
      bitmap_dirty_lo = SIZE_MAX;
      bitmap_dirty_hi = 0;
    }
    if (fat_dirty_lo < fat_dirty_hi) {
      // The FAT range counts entries of four bytes, so both the buffer and the disk position scale
      // by 4.
      std::vector<std::uint8_t> bytes((fat_dirty_hi - fat_dirty_lo) * 4);
      for (std::size_t i = fat_dirty_lo; i < fat_dirty_hi; ++i)
        put_u32(&bytes[(i - fat_dirty_lo) * 4], fat[i]);
      auto at = part_offset + std::uint64_t{fat_offset} * bytes_per_sector + fat_dirty_lo * 4;
      auto w = pwrite_all(bytes.data(), bytes.size(), at);
      if (!w) return w;
      fat_dirty_lo = SIZE_MAX;
      fat_dirty_hi = 0;
    }
    return {};
  }

  // Rounds up: with 4096-byte clusters, 0 bytes need 0 clusters, 4096 need 1 and 4097 need 2.
  std::uint32_t clusters_for(std::uint64_t bytes) const {
    return static_cast<std::uint32_t>((bytes + cluster_bytes - 1) / cluster_bytes);
  }

  // Lists the clusters of a file or directory in order. `length` matters for contiguous storage
  // alone; a chained one is followed through the FAT to its end marker, whatever its length says.
  // A first cluster of 0 means no data and gives an empty list.
  Result<std::vector<std::uint32_t>> chain(std::uint32_t first, bool contiguous,
                                           std::uint64_t length) const {
    std::vector<std::uint32_t> out;
    if (first == 0) return out;
    if (contiguous) {
      auto n = clusters_for(length);
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!valid_cluster(first + i)) return fail(Error::fs("Cluster index out of range"));
        out.push_back(first + i);
      }
      return out;
    }
    auto c = first;
    // Values from 0xFFFFFFF8 up end the chain, and so do 0 and 1, which are not cluster numbers.
    while (c >= 2 && c < 0xFFFFFFF8) {
      if (!valid_cluster(c))
        return fail(Error::fs(fmt_cluster("Invalid cluster {} in FAT chain", c)));
      // A sound chain visits a cluster at most once, so one with more links than the volume has
      // clusters must run in a circle.
      if (out.size() >= count) return fail(Error::fs("FAT chain too long, possible corruption"));
      out.push_back(c);
      c = fat[c];
    }
    return out;
  }

  static std::string fmt_cluster(std::string_view text, std::uint32_t c) {
    std::string out{text};
    // `text` must contain "{}": otherwise find returns npos and replace throws.
    out.replace(out.find("{}"), 2, std::to_string(c));
    return out;
  }

  std::uint64_t free_clusters() const {
    std::uint64_t used = 0;
    for (std::size_t i = 0; i < bitmap.size(); ++i) {
      unsigned byte = bitmap[i] | (held.empty() ? 0u : held[i]);
      // The last byte may have bits beyond the final cluster, which must not count. With 16365
      // clusters the remainder is 5, so the mask is 0x1F.
      if (i + 1 == bitmap.size() && count % 8) byte &= (1u << (count % 8)) - 1;
      used += std::popcount(byte);
    }
    return count - used;
  }

  // First fit, not necessarily contiguous; marks the bits and links the FAT.
  Result<std::vector<std::uint32_t>> allocate(std::uint32_t n) {
    std::vector<std::uint32_t> got;
    got.reserve(n);
    for (std::uint32_t c = 2; c < count + 2 && got.size() < n; ++c)
      if (!taken(c)) got.push_back(c);
    // Checked before the first bit is set, so a failed request leaves bitmap and FAT as they were.
    if (got.size() < n)
      return fail(Error::fs("Not enough free space: need " + std::to_string(n) +
                            " clusters, found " + std::to_string(got.size())));
    // Changes memory alone; the caller flushes once its own preparations are on disk.
    for (std::size_t i = 0; i < got.size(); ++i) {
      set_allocated(got[i], true);
      set_fat(got[i], i + 1 < got.size() ? got[i + 1] : kEndOfChain);
    }
    return got;
  }

  // Takes a list and not a first cluster, because clearing the FAT entries destroys the chain:
  // callers must collect it beforehand. The change stays in memory until the next flush.
  void release(const std::vector<std::uint32_t>& clusters) {
    for (auto c : clusters) {
      set_allocated(c, false);
      set_fat(c, 0);
    }
  }

  // --- directories ------------------------------------------------------------------------
  Result<Directory> load_dir(std::uint32_t first, bool contiguous, std::uint64_t length) const {
    Directory d;
    d.first_cluster = first;
    d.contiguous = contiguous;
    auto clusters = chain(first, contiguous, length);
    if (!clusters) return fail(clusters.error());
    d.clusters = std::move(*clusters);
    d.data.resize(d.clusters.size() * std::size_t{cluster_bytes});
    // Neighbouring clusters are read in one call.
    for (std::size_t i = 0; i < d.clusters.size();) {
      // Clusters 5, 6, 7 and 10 take two reads, one of three clusters and one of a single cluster.
      std::size_t run = 1;
      while (i + run < d.clusters.size() && d.clusters[i + run] == d.clusters[i] + run) ++run;
      auto r = pread_all(d.data.data() + i * cluster_bytes, run * cluster_bytes,
                         cluster_pos(d.clusters[i]));
      if (!r) return fail(r.error());
      i += run;
    }
    return d;
  }

  // Writes back the clusters of `d` that hold bytes [from, to).
  Result<void> store_dir(const Directory& d, std::size_t from, std::size_t to) const {
    if (to <= from) return {};
    // The range is widened to whole clusters: with 4096-byte clusters, bytes 4064 to 4128 touch
    // clusters 0 and 1 of the list, and both are written.
    for (std::size_t i = from / cluster_bytes; i * cluster_bytes < to && i < d.clusters.size();
         ++i) {
      auto w =
          pwrite_all(d.data.data() + i * cluster_bytes, cluster_bytes, cluster_pos(d.clusters[i]));
      if (!w) return w;
    }
    return {};
  }

  std::u16string decode_name(const Directory& d, std::size_t offset, std::size_t count_entries,
                             std::size_t name_length) const {
    std::u16string name;
    // Entry 0 is the file entry and entry 1 the stream entry, so names start at 2. Each name entry
    // carries up to 15 units.
    for (std::size_t e = 2; e < count_entries && name.size() < name_length; ++e) {
      const auto* entry = &d.data[offset + e * 32];
      if (entry[0] != kTypeName) break;
      for (int k = 0; k < 15 && name.size() < name_length; ++k) {
        auto unit = get_u16(entry + 2 + k * 2);
        if (unit == 0) break;
        name.push_back(static_cast<char16_t>(unit));
      }
    }
    return name;
  }

  // Every entry set in use, in directory order; the scan ends at the end-of-directory marker.
  std::vector<FoundSet> scan(const Directory& d) const {
    std::vector<FoundSet> sets;
    // Directory entries are 32 bytes; offsets in the resulting sets are bytes, not entry numbers.
    const std::size_t entries = d.data.size() / 32;
    for (std::size_t i = 0; i < entries;) {
      const auto* e = &d.data[i * 32];
      if (e[0] == kTypeEnd) break;
      if (e[0] != kTypeFile) {
        ++i;
        continue;
      }
      std::size_t secondaries = e[1];
      // A usable set has a stream entry and at least one name entry, and lies wholly inside the
      // buffer. Otherwise just this one entry is skipped, so that intact sets behind a damaged one
      // are still found.
      if (secondaries < 2 || i + 1 + secondaries > entries || d.data[(i + 1) * 32] != kTypeStream) {
        ++i;
        continue;
      }
      const auto* stream = &d.data[(i + 1) * 32];
      FoundSet set;
      set.offset = i * 32;
      set.count = secondaries + 1;
      set.info.is_dir = get_u16(e + 4) & kAttrDirectory;
      set.info.contiguous = stream[1] & kFlagNoFatChain;
      set.info.first_cluster = get_u32(stream + 20);
      set.info.size = get_u64(stream + 24);
      set.info.name = utf16_to_utf8(decode_name(d, set.offset, set.count, stream[3]));
      i += set.count;
      sets.push_back(std::move(set));
    }
    return sets;
  }

  // The table has 65536 entries, one for each 16-bit unit, so the lookup needs no range check.
  std::u16string upcased(std::u16string_view name) const {
    std::u16string out{name};
    for (auto& u : out) u = static_cast<char16_t>(upcase[u]);
    return out;
  }

  // Names match without regard to case: both sides go through the volume's up-case table, so
  // "Readme.TXT" finds "README.txt". The first match in directory order is returned as a copy and
  // stays usable after the directory buffer changes.
  std::optional<FoundSet> find(const Directory& d, std::string_view name) const {
    auto wanted = upcased(utf8_to_utf16(name));
    for (auto& set : scan(d))
      if (upcased(utf8_to_utf16(set.info.name)) == wanted) return set;
    return std::nullopt;
  }

  Result<Directory> load_root() const {
    // The root has no entry that could hold a length or a contiguous flag, so it is read as a FAT
    // chain and the 0 is ignored.
    auto d = load_dir(root, false, 0);
    return d;
  }

  // Loads a subdirectory and remembers where its entry set lies. Code that may add entries to a
  // directory must have obtained it this way, since grow looks up the parent recorded here.
  Result<Directory> load_child(const Directory& parent, const FoundSet& set) const {
    auto d = load_dir(set.info.first_cluster, set.info.contiguous, set.info.size);
    if (!d) return d;
    d->parent_first = parent.first_cluster;
    d->entry_offset = set.offset;
    // The parent's own place is kept so that a grown directory can fix its lengths there.
    parents[d->first_cluster] = ParentRef{parent.first_cluster, parent.contiguous,
                                          parent.clusters.size() * std::uint64_t{cluster_bytes},
                                          parent.parent_first, parent.entry_offset};
    return d;
  }

  // What load_dir needs to read a parent directory again. It is a copy of values and not a
  // pointer, because walk replaces its Directory objects as it descends.
  struct ParentRef {
    std::uint32_t first = 0;
    bool contiguous = false;
    std::uint64_t length = 0;
    std::optional<std::uint32_t> parent_first;
    std::size_t entry_offset = 0;
  };
  // Keyed by the child's first cluster; mutable because load_child, a const method, fills it.
  mutable std::unordered_map<std::uint32_t, ParentRef> parents;

  // The directory of `parts[0 .. n)`, created where missing when `create` is set.
  Result<Directory> walk(const std::vector<std::string>& parts, std::size_t n, bool create) {
    auto dir = load_root();
    if (!dir) return dir;
    for (std::size_t i = 0; i < n; ++i) {
      auto found = find(*dir, parts[i]);
      if (!found) {
        if (!create) return fail(Error::fs("Directory '" + join(parts, i + 1) + "' not found"));
        auto made = make_dir_in(*dir, parts[i]);
        if (!made) return fail(made.error());
        // Searched again because make_dir_in does not say where it put the new set, and load_child
        // needs that offset.
        found = find(*dir, parts[i]);
        if (!found) return fail(Error::fs("Directory '" + join(parts, i + 1) + "' not found"));
      }
      if (!found->info.is_dir) return fail(Error::fs("'" + parts[i] + "' is not a directory"));
      auto child = load_child(*dir, *found);
      if (!child) return child;
      dir = std::move(child);
    }
    return dir;
  }

  // Recomputes the set checksum of the set at `offset`.
  static void seal(std::vector<std::uint8_t>& data, std::size_t offset) {
    // Byte 1 of the file entry counts the entries after it; adding one includes the file entry
    // itself.
    std::size_t bytes = (std::size_t{data[offset + 1]} + 1) * 32;
    put_u16(&data[offset + 2], entry_set_checksum(&data[offset], bytes));
  }

  // Adds one cluster to `d` (linking the FAT, or turning a contiguous directory into a chained
  // one) and fixes both lengths in the directory's own entry.
  Result<void> grow(Directory& d) {
    auto extra = allocate(1);
    if (!extra) return fail(extra.error());
    auto c = (*extra)[0];
    // While the directory was contiguous its FAT entries were not used, so the whole chain has to
    // be written before a cluster can be appended to it.
    if (d.contiguous) {
      for (std::size_t i = 0; i < d.clusters.size(); ++i)
        set_fat(d.clusters[i], i + 1 < d.clusters.size() ? d.clusters[i + 1] : kEndOfChain);
    }
    set_fat(d.clusters.back(), c);
    d.clusters.push_back(c);
    d.data.resize(d.data.size() + cluster_bytes, 0);
    // The zeroed cluster goes to disk before the FAT links it, so the directory never leads to
    // leftover bytes that could pass for entries.
    auto zero = store_dir(d, d.data.size() - cluster_bytes, d.data.size());
    if (!zero) return zero;
    auto meta = flush_metadata();
    if (!meta) return meta;
    if (!d.parent_first) return {};  // the root has no entry of its own
    auto ref = parents.find(d.first_cluster);
    if (ref == parents.end()) return fail(Error::fs("Parent of a directory not found"));
    // Read afresh from disk, because `d` knows only its parent's first cluster and not the
    // parent's contents.
    auto parent = load_dir(ref->second.first, ref->second.contiguous, ref->second.length);
    if (!parent) return fail(parent.error());
    // The stream entry is the second of the set, 32 bytes after the file entry.
    auto* stream = &parent->data[d.entry_offset + 32];
    std::uint64_t length = d.data.size();
    put_u64(stream + 8, length);
    put_u64(stream + 24, length);
    // Drops the no-chain flag: from now on the clusters must be found through the FAT.
    stream[1] = kFlagAllocPossible;
    seal(parent->data, d.entry_offset);
    d.contiguous = false;
    // The first two entries are enough: the checksum is in the file entry, and the lengths and the
    // flag are in the stream entry.
    return store_dir(*parent, d.entry_offset, d.entry_offset + 64);
  }

  // Places a complete entry set in `d`, growing it when no run of free entries is long enough.
  Result<std::size_t> place(Directory& d, const std::vector<std::uint8_t>& set) {
    const std::size_t need = set.size() / 32;
    while (true) {
      const std::size_t entries = d.data.size() / 32;
      std::size_t run = 0, start = 0;
      bool at_end = false;
      for (std::size_t i = 0; i < entries; ++i) {
        auto type = d.data[i * 32];
        // Once the marker has been seen, the rest counts as free, whatever old bytes it contains.
        if (type == kTypeEnd) at_end = true;
        bool free = at_end || !in_use(type);
        if (!free) {
          run = 0;
          continue;
        }
        if (run == 0) start = i;
        // The entries must be neighbours. For a set of three, free slots 4, 5, 7, 8 and 9 give
        // start 7, because the used slot 6 resets the run.
        if (++run == need) {
          std::memcpy(&d.data[start * 32], set.data(), set.size());
          std::size_t end = (start + need) * 32;
          // Past the end marker, whatever follows must read as the end again.
          if (at_end && end < d.data.size() && d.data[end] != kTypeEnd) {
            std::memset(&d.data[end], 0, 32);
            end += 32;
          }
          auto w = store_dir(d, start * 32, end);
          if (!w) return fail(w.error());
          return start * 32;
        }
      }
      // The scan then starts over, so free entries at the old end join those of the new cluster.
      // The loop ends: a 255-unit name needs 19 entries, and even a 512-byte cluster adds 16.
      auto g = grow(d);
      if (!g) return fail(g.error());
    }
  }

  // Builds the complete set in memory: file entry, stream entry, then the name entries. The name
  // must have passed valid_entry_name, because its length has to fit in one byte.
  std::vector<std::uint8_t> build_set(std::string_view name, std::uint32_t first,
                                      std::uint64_t size, bool is_dir, bool contiguous) const {
    auto units = utf8_to_utf16(name);
    // A name of 20 units needs (20 + 14) / 15 = 2 name entries, so the set is 128 bytes and byte 1
    // of the file entry is 3.
    std::size_t name_entries = (units.size() + 14) / 15;
    std::vector<std::uint8_t> set((2 + name_entries) * 32, 0);
    auto* file = set.data();
    file[0] = kTypeFile;
    file[1] = static_cast<std::uint8_t>(name_entries + 1);
    put_u16(file + 4, is_dir ? kAttrDirectory : kAttrArchive);
    auto stamp = entry_timestamp();
    put_u32(file + 8, stamp);
    put_u32(file + 12, stamp);
    put_u32(file + 16, stamp);
    auto* stream = file + 32;
    stream[0] = kTypeStream;
    stream[1] = static_cast<std::uint8_t>(kFlagAllocPossible | (contiguous ? kFlagNoFatChain : 0));
    stream[3] = static_cast<std::uint8_t>(units.size());
    // Hashed in upper case, so that spellings differing only in case share one hash.
    put_u16(stream + 4, name_hash(upcased(units)));
    put_u64(stream + 8, size);
    put_u32(stream + 20, first);
    put_u64(stream + 24, size);
    for (std::size_t e = 0; e < name_entries; ++e) {
      auto* entry = file + 64 + e * 32;
      entry[0] = kTypeName;
      for (std::size_t k = 0; k < 15 && e * 15 + k < units.size(); ++k)
        put_u16(entry + 2 + k * 2, units[e * 15 + k]);
    }
    // Must come last, since the sum covers all the other bytes of the set.
    put_u16(file + 2, entry_set_checksum(set.data(), set.size()));
    return set;
  }

  // Creates an empty directory inside `parent`. The entry is placed last, when the new cluster is
  // zeroed and marked as allocated on disk, so the name never points at unprepared space. `parent`
  // may grow on the way and is updated in place.
  Result<void> make_dir_in(Directory& parent, std::string_view name) {
    if (!valid_entry_name(name))
      return fail(Error::fs("Invalid directory name: '" + std::string{name} + "'"));
    if (find(parent, name))
      return fail(Error::fs("Entry '" + std::string{name} + "' already exists"));
    auto c = allocate(1);
    if (!c) return fail(c.error());
    // An all-zero cluster is an empty directory, because its first entry is already the end
    // marker.
    std::vector<std::uint8_t> zero(cluster_bytes, 0);
    auto w = pwrite_all(zero.data(), zero.size(), cluster_pos((*c)[0]));
    if (!w) return w;
    auto meta = flush_metadata();
    if (!meta) return meta;
    // A directory's lengths are the bytes allocated to it.
    auto set = build_set(name, (*c)[0], cluster_bytes, true, false);
    auto placed = place(parent, set);
    if (!placed) return fail(placed.error());
    return {};
  }

  // Marks a set unused: the in-use bit of every entry cleared.
  Result<void> drop_set(Directory& d, const FoundSet& set) {
    // 0x85, 0xC0 and 0xC1 become 0x05, 0x40 and 0x41. They stay different from 0, so the scan does
    // not stop here and later entries remain visible.
    for (std::size_t e = 0; e < set.count; ++e) d.data[set.offset + e * 32] &= 0x7F;
    return store_dir(d, set.offset, set.offset + set.count * 32);
  }

  Result<void> remove_tree(Directory& parent, const FoundSet& set) {
    std::vector<std::uint32_t> above{parent.first_cluster};
    return remove_tree(parent, set, above);
  }

  // `above`: the first clusters of the directories around this one. A damaged volume whose
  // directory holds itself or one of its ancestors would otherwise recurse without end.
  Result<void> remove_tree(Directory& parent, const FoundSet& set,
                           std::vector<std::uint32_t>& above) {
    if (set.info.is_dir) {
      if (std::find(above.begin(), above.end(), set.info.first_cluster) != above.end())
        return fail(Error::fs("Directory tree loop, possible corruption"));
      auto child = load_child(parent, set);
      if (!child) return fail(child.error());
      above.push_back(set.info.first_cluster);
      // scan returns copies with fixed offsets, so sets can be dropped from the child while the
      // loop runs.
      for (auto& sub : scan(*child)) {
        auto r = remove_tree(*child, sub, above);
        if (!r) return r;
      }
      // Only directories on the current path belong in the list; siblings are not ancestors of one
      // another.
      above.pop_back();
    }
    // The chain is read while the FAT still has it. The entry is then dropped before its clusters
    // are freed, so no live name refers to clusters that another file may receive.
    auto clusters = chain(set.info.first_cluster, set.info.contiguous, set.info.size);
    if (!clusters) return fail(clusters.error());
    auto dropped = drop_set(parent, set);
    if (!dropped) return dropped;
    release(*clusters);
    return flush_metadata();
  }

  // The directory a file is stored in, and the file of that name it replaces.
  struct Target {
    Directory dir;
    std::string name;
    // Empty when the name is new. A directory never ends up here, as prepare_target refuses it.
    std::optional<FoundSet> old;
  };

  // Resolves the path for writing a file. Missing directories on the way are an error and are not
  // created.
  Result<Target> prepare_target(std::string_view path) {
    auto parts = split_path(path);
    if (parts.empty()) return fail(Error::fs("Empty path"));
    const auto& name = parts.back();
    if (name.empty() || name.size() > 255) return fail(Error::fs("Invalid filename length"));
    if (!valid_entry_name(name)) return fail(Error::fs("Invalid filename: '" + name + "'"));
    auto dir = walk(parts, parts.size() - 1, false);
    if (!dir) return fail(dir.error());
    auto old = find(*dir, name);
    if (old && old->info.is_dir)
      return fail(Error::fs("'" + std::string{path} + "' is a directory"));
    // `name` refers into the local `parts`, so Target keeps its own copy.
    return Target{std::move(*dir), name, std::move(old)};
  }

  // Removes the old file at once; `target.old` must be set. It is cleared afterwards, so that the
  // same set is not dropped a second time.
  Result<void> drop_file(Target& target) {
    auto c =
        chain(target.old->info.first_cluster, target.old->info.contiguous, target.old->info.size);
    if (!c) return fail(c.error());
    auto dropped = drop_set(target.dir, *target.old);
    if (!dropped) return dropped;
    release(*c);
    target.old.reset();
    return flush_metadata();
  }

  // Links `clusters`, whose data is on disk already, as the file `target.name`; the old file goes
  // only once the new entry is in place.
  Result<void> store_file(Target& target, const std::vector<std::uint32_t>& clusters,
                          std::uint64_t size) {
    std::vector<std::uint32_t> old_clusters;
    if (target.old) {
      auto c =
          chain(target.old->info.first_cluster, target.old->info.contiguous, target.old->info.size);
      if (!c) return fail(c.error());
      old_clusters = std::move(*c);
    }
    // Marked before the entry is placed: the hold is already lifted by now, and a growing
    // directory would otherwise be free to take one of these clusters.
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      set_allocated(clusters[i], true);
      set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : kEndOfChain);
    }
    auto linked = flush_metadata();
    if (!linked) {
      release(clusters);
      (void)flush_metadata();
      return linked;
    }
    // The new set goes into free entries while the old one still holds its own: a directory
    // with no room left, and no free cluster to grow by, refuses the file and keeps the old one.
    auto set = build_set(target.name, clusters.empty() ? 0 : clusters.front(), size, false, false);
    auto placed = place(target.dir, set);
    if (!placed) {
      release(clusters);
      (void)flush_metadata();
      return fail(placed.error());
    }
    if (!target.old) return {};
    // The offset found earlier still holds: place fills free entries or appends clusters and does
    // not move existing sets.
    auto dropped = drop_set(target.dir, *target.old);
    if (!dropped) return dropped;
    release(old_clusters);
    return flush_metadata();
  }
};

// --- public ---------------------------------------------------------------------------------

ExfatVolume::ExfatVolume(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl.
ExfatVolume::ExfatVolume(ExfatVolume&&) noexcept = default;
ExfatVolume& ExfatVolume::operator=(ExfatVolume&&) noexcept = default;
ExfatVolume::~ExfatVolume() = default;

std::uint32_t ExfatVolume::cluster_size() const { return impl_->cluster_bytes; }
std::uint32_t ExfatVolume::cluster_count() const { return impl_->count; }
std::uint32_t ExfatVolume::root_cluster() const { return impl_->root; }
// Clusters held for pending files do not count as free.
std::uint64_t ExfatVolume::free_bytes() const {
  return impl_->free_clusters() * impl_->cluster_bytes;
}

Result<ExfatVolume> ExfatVolume::open(const std::filesystem::path& image,
                                      std::uint64_t start_sector) {
  auto impl = std::make_unique<Impl>();
  // Opened for writing too, so an image without write permission cannot be opened even to be read.
  impl->fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (impl->fd < 0) return fail(errno_error("open " + image.string()));
  impl->part_offset = start_sector * 512;
  std::uint8_t boot[512];
  auto r = impl->pread_all(boot, sizeof boot, impl->part_offset);
  if (!r) return fail(r.error());
  if (std::memcmp(boot + 3, "EXFAT   ", 8) != 0) return fail(Error::fs("Invalid exFAT signature"));
  // Allows sectors of 512 to 4096 bytes and clusters up to 32 MiB (25 bits), which also keeps the
  // shifts below within 32 bits.
  if (boot[108] < 9 || boot[108] > 12 || boot[109] > 25 - boot[108])
    return fail(Error::fs("Invalid exFAT geometry"));
  impl->bytes_per_sector = 1u << boot[108];
  impl->cluster_bytes = impl->bytes_per_sector << boot[109];
  impl->fat_offset = get_u32(boot + 80);
  impl->heap_offset = get_u32(boot + 88);
  impl->count = get_u32(boot + 92);
  impl->root = get_u32(boot + 96);
  // The upper bound keeps count + 2 from wrapping and the highest cluster number, count + 1, at
  // 0xFFFFFFF6 or less, below the end-of-chain values.
  if (impl->count == 0 || impl->count > 0xFFFFFFF5 || !impl->valid_cluster(impl->root))
    return fail(Error::fs("Invalid exFAT geometry"));

  // The FAT is read whole: one that does not fit in the image is refused before its buffer is
  // made, or a damaged cluster count asks for gigabytes.
  struct stat st {};
  auto fat_at = impl->part_offset + std::uint64_t{impl->fat_offset} * impl->bytes_per_sector;
  auto fat_size = (std::uint64_t{impl->count} + 2) * 4;
  if (::fstat(impl->fd, &st) != 0) return fail(errno_error("stat " + image.string()));
  if (fat_at + fat_size > static_cast<std::uint64_t>(st.st_size))
    return fail(Error::io("read: unexpected end of image"));
  std::vector<std::uint8_t> fat_bytes(fat_size);
  r = impl->pread_all(fat_bytes.data(), fat_bytes.size(), fat_at);
  if (!r) return fail(r.error());
  impl->fat.resize(impl->count + 2);
  for (std::size_t i = 0; i < impl->fat.size(); ++i) impl->fat[i] = get_u32(&fat_bytes[i * 4]);

  // Possible only now, since the root's clusters are found through the FAT.
  auto root = impl->load_root();
  if (!root) return fail(root.error());
  std::optional<std::pair<std::uint32_t, std::uint64_t>> bitmap, upcase;
  // Goes entry by entry, since bitmap and up-case entries stand alone and scan would pass over
  // them.
  for (std::size_t i = 0; i + 32 <= root->data.size(); i += 32) {
    const auto* e = &root->data[i];
    if (e[0] == kTypeEnd) break;
    // Bit 0 of the flags marks the second bitmap, which belongs to a second FAT; the first one is
    // wanted.
    if (e[0] == kTypeBitmap && !(e[1] & 1) && !bitmap)
      bitmap = {{get_u32(e + 20), get_u64(e + 24)}};
    if (e[0] == kTypeUpcase && !upcase) upcase = {{get_u32(e + 20), get_u64(e + 24)}};
  }
  // The stated size must provide a bit for each cluster, or lookups would rely on bytes outside
  // the bitmap.
  if (!bitmap || !impl->valid_cluster(bitmap->first) || bitmap->second < (impl->count + 7) / 8)
    return fail(Error::fs("Allocation bitmap not found"));
  // The bitmap is read as one piece: the formatters lay it out in neighbouring clusters.
  impl->bitmap_first = bitmap->first;
  impl->bitmap.resize((impl->count + 7) / 8);
  r = impl->pread_all(impl->bitmap.data(), impl->bitmap.size(), impl->cluster_pos(bitmap->first));
  if (!r) return fail(r.error());

  // Serves as the fallback when the volume's own table is absent or its entry is implausible. A
  // stored table takes precedence, because names must compare by the volume's own rules.
  impl->upcase = build_upcase_table();
  if (upcase && impl->valid_cluster(upcase->first) && upcase->second >= 2 &&
      upcase->second <= 131072 * 2) {
    std::vector<std::uint8_t> table(upcase->second);
    r = impl->pread_all(table.data(), table.size(), impl->cluster_pos(upcase->first));
    if (!r) return fail(r.error());
    impl->upcase = expand_upcase_table(table);
  }
  return ExfatVolume{std::move(impl)};
}

// A missing last part is an empty optional, whereas a missing directory on the way is an error.
// The root has no entry, so an empty path is refused.
Result<std::optional<EntryInfo>> ExfatVolume::lookup(std::string_view path) {
  auto parts = split_path(path);
  if (parts.empty()) return fail(Error::fs("Empty path"));
  auto dir = impl_->walk(parts, parts.size() - 1, false);
  if (!dir) return fail(dir.error());
  auto found = impl_->find(*dir, parts.back());
  if (!found) return std::optional<EntryInfo>{};
  return std::optional<EntryInfo>{found->info};
}

// An empty path lists the root. Item paths are rebuilt from the split parts, so "/a//b/" yields
// "a/b/name".
Result<std::vector<DirItem>> ExfatVolume::list(std::string_view path) {
  auto parts = split_path(path);
  auto dir = impl_->walk(parts, parts.size(), false);
  if (!dir) return fail(dir.error());
  auto parent = join(parts, parts.size());
  std::vector<DirItem> items;
  for (auto& set : impl_->scan(*dir)) {
    if (set.info.name.empty()) continue;
    items.push_back(DirItem{set.info.name,
                            parent.empty() ? set.info.name : parent + "/" + set.info.name,
                            set.info.size, set.info.is_dir});
  }
  return items;
}

// Adds up file lengths, not allocated clusters, so the figure does not include the unused ends of
// clusters or the directories themselves.
Result<std::uint64_t> ExfatVolume::used_bytes() {
  std::uint64_t total = 0;
  std::vector<Directory> pending;
  auto root = impl_->load_root();
  if (!root) return fail(root.error());
  pending.push_back(std::move(*root));
  std::size_t visited = 0;
  while (!pending.empty()) {
    auto dir = std::move(pending.back());
    pending.pop_back();
    // A directory takes at least one cluster, so more visits than clusters means the tree leads
    // back into itself.
    if (++visited > impl_->count)
      return fail(Error::fs("Directory tree too deep, possible corruption"));
    for (auto& set : impl_->scan(dir)) {
      if (!set.info.is_dir) {
        total += set.info.size;
        continue;
      }
      auto child = impl_->load_dir(set.info.first_cluster, set.info.contiguous, set.info.size);
      if (!child) return fail(child.error());
      pending.push_back(std::move(*child));
    }
  }
  return total;
}

// `parents` concerns the directories above the last part; if the last one already exists, that is
// an error either way.
Result<void> ExfatVolume::mkdir(std::string_view path, bool parents) {
  auto parts = split_path(path);
  if (parts.empty()) return fail(Error::fs("Empty path"));
  auto dir = impl_->walk(parts, parts.size() - 1, parents);
  if (!dir) return fail(dir.error());
  if (parts.back().size() > 255) return fail(Error::fs("Invalid directory name length"));
  return impl_->make_dir_in(*dir, parts.back());
}

// A directory goes with everything in it. The root cannot be removed, as its path has no parts.
Result<void> ExfatVolume::remove(std::string_view path) {
  auto parts = split_path(path);
  if (parts.empty()) return fail(Error::fs("Empty path"));
  auto dir = impl_->walk(parts, parts.size() - 1, false);
  if (!dir) return fail(dir.error());
  auto found = impl_->find(*dir, parts.back());
  if (!found) return fail(Error::fs("'" + std::string{path} + "' not found"));
  return impl_->remove_tree(*dir, *found);
}

Result<void> ExfatVolume::write_file(std::string_view path, std::uint64_t size,
                                     const ReadSource& source) {
  auto target = impl_->prepare_target(path);
  if (!target) return fail(target.error());
  // With room for both, the old file stays whole until the new data is on disk.
  if (target->old && impl_->free_clusters() * impl_->cluster_bytes < size) {
    // Gives the old clusters back first, so that begin_file can count on them.
    auto dropped = impl_->drop_file(*target);
    if (!dropped) return dropped;
  }
  auto file = begin_file(size);
  if (!file) return fail(file.error());
  // At most 1 MiB. A size of 0 gives an empty buffer, and the loop below is then skipped.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
  // PendingFile closes its descriptor by itself but does not know the volume, so a failed write
  // must lift the hold here.
  auto give_back = [&](Error error) {
    for (const auto& run : file->runs()) impl_->set_held(run, false);
    return fail(std::move(error));
  };
  while (file->size() < size) {
    auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - file->size()));
    std::size_t have = 0;
    // The source may deliver less than asked; the loop gathers full pieces, and a count of 0 means
    // it has ended.
    while (have < want) {
      auto got = source(std::span<std::uint8_t>{buffer.data() + have, want - have});
      if (!got) return give_back(got.error());
      if (*got == 0)
        return give_back(Error::io("Source ended before " + std::to_string(size) + " bytes"));
      have += *got;
    }
    auto put = file->append(std::span<const std::uint8_t>{buffer.data(), have});
    if (!put) return give_back(put.error());
  }
  return commit_file(path, *file);
}

void ExfatVolume::hold(std::span<const ClusterRun> runs) {
  for (const auto& run : runs) impl_->set_held(run, true);
}

// Sets aside room for up to `max_bytes` without touching the disk: the clusters are held in memory
// until commit_file links them.
Result<PendingFile> ExfatVolume::begin_file(std::uint64_t max_bytes) {
  const std::uint64_t free = impl_->free_clusters();
  const std::uint64_t needed = (max_bytes + impl_->cluster_bytes - 1) / impl_->cluster_bytes;
  if (needed > free)
    return fail(Error::fs("Not enough free space: need " + std::to_string(needed) +
                          " clusters, found " + std::to_string(free)));
  std::vector<ClusterRun> runs;
  std::uint64_t got = 0;
  for (std::uint32_t c = 2; c < impl_->count + 2 && got < needed; ++c) {
    if (impl_->taken(c)) continue;
    // Neighbours merge into one run: free clusters 5, 6 and 9 become {5, 2} and {9, 1}.
    if (!runs.empty() && runs.back().first + runs.back().count == c)
      ++runs.back().count;
    else
      runs.push_back({c, 1});
    ++got;
  }
  hold(runs);
  // With its own descriptor the pending file can be written and closed independently of the volume
  // object.
  int fd = ::fcntl(impl_->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    for (const auto& run : runs) impl_->set_held(run, false);
    return fail(errno_error("dup"));
  }
  return PendingFile{fd, impl_->cluster_pos(2), impl_->cluster_bytes, std::move(runs)};
}

Result<void> ExfatVolume::commit_file(std::string_view path, const PendingFile& file) {
  // Lifted before the checks, so on a failure the clusters become free again.
  for (const auto& run : file.runs()) impl_->set_held(run, false);
  auto target = impl_->prepare_target(path);
  if (!target) return fail(target.error());
  // Based on what was written, not on what was set aside: of ten held clusters, a file that filled
  // three links three, and the rest are simply free again.
  auto needed = impl_->clusters_for(file.size());
  std::vector<std::uint32_t> clusters;
  clusters.reserve(needed);
  for (const auto& run : file.runs())
    for (std::uint32_t i = 0; i < run.count && clusters.size() < needed; ++i)
      clusters.push_back(run.first + i);
  // Set aside by another object of this image, or on a volume rebuilt since: not ours to link.
  for (auto c : clusters)
    if (!impl_->valid_cluster(c) || impl_->allocated(c))
      return fail(Error::fs("The clusters set aside for the file are in use"));
  return impl_->store_file(*target, clusters, file.size());
}

// Takes over `fd` and closes it in the destructor.
PendingFile::PendingFile(int fd, std::uint64_t heap_start, std::uint32_t cluster_bytes,
                         std::vector<ClusterRun> runs)
    : fd_(fd), heap_start_(heap_start), cluster_bytes_(cluster_bytes), runs_(std::move(runs)) {
  for (const auto& run : runs_) capacity_ += std::uint64_t{run.count} * cluster_bytes_;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      heap_start_(other.heap_start_),
      cluster_bytes_(other.cluster_bytes_),
      runs_(std::move(other.runs_)),
      capacity_(other.capacity_),
      size_(other.size_),
      run_index_(other.run_index_),
      run_offset_(other.run_offset_) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    heap_start_ = other.heap_start_;
    cluster_bytes_ = other.cluster_bytes_;
    runs_ = std::move(other.runs_);
    capacity_ = other.capacity_;
    size_ = other.size_;
    run_index_ = other.run_index_;
    run_offset_ = other.run_offset_;
  }
  return *this;
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes into the held runs in order. Too many bytes are refused before the first is written, and
// the subtraction cannot wrap because `size_` stays within `capacity_`.
Result<void> PendingFile::append(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > capacity_ - size_)
    return fail(Error::fs("The file outgrows the space set aside for it"));
  while (!bytes.empty()) {
    const auto& run = runs_[run_index_];
    const std::uint64_t run_bytes = std::uint64_t{run.count} * cluster_bytes_;
    // With runs {5, 2} and {9, 1} of 4096-byte clusters, 10000 bytes go as 8192 at cluster 5 and
    // 1808 at cluster 9.
    auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), run_bytes - run_offset_));
    auto at = heap_start_ + std::uint64_t{run.first - 2} * cluster_bytes_ + run_offset_;
    auto put = write_at(fd_, bytes.data(), n, at);
    if (!put) return put;
    size_ += n;
    bytes = bytes.subspan(n);
    run_offset_ += n;
    // After the last run the index is one past the end. That is harmless, since the capacity check
    // refuses further bytes before `runs_` is read.
    if (run_offset_ == run_bytes) {
      ++run_index_;
      run_offset_ = 0;
    }
  }
  return {};
}

Result<void> ExfatVolume::read_file(const EntryInfo& file, const ChunkSink& sink,
                                    std::size_t chunk) {
  if (file.is_dir) return fail(Error::fs("'" + file.name + "' is a directory"));
  auto clusters = impl_->chain(file.first_cluster, file.contiguous, file.size);
  if (!clusters) return fail(clusters.error());
  // Refuses a chain shorter than the stated size before the sink gets any data, and keeps the
  // index below within the list.
  if (std::uint64_t{clusters->size()} * impl_->cluster_bytes < file.size)
    return fail(Error::fs("Cluster index out of range"));
  // With a chunk of 0 the loop would read nothing and never advance.
  chunk = std::max<std::size_t>(chunk, 1);
  std::vector<std::uint8_t> buffer(chunk);
  std::uint64_t done = 0;
  while (done < file.size) {
    auto index = done / impl_->cluster_bytes;
    auto within = done % impl_->cluster_bytes;
    // As far as the clusters are neighbours, one read serves several of them.
    std::uint64_t span_bytes = impl_->cluster_bytes - within;
    while (span_bytes < chunk && index + 1 < clusters->size() &&
           (*clusters)[index + 1] == (*clusters)[index] + 1) {
      ++index;
      span_bytes += impl_->cluster_bytes;
    }
    auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>({chunk, span_bytes, file.size - done}));
    // `index` may have moved on to the last neighbour, so the starting cluster is derived from
    // `done` again.
    auto at = impl_->cluster_pos((*clusters)[done / impl_->cluster_bytes]) + within;
    auto r = impl_->pread_all(buffer.data(), n, at);
    if (!r) return r;
    // The sink stops the transfer by returning false, which is reported as an error.
    if (!sink(std::span<const std::uint8_t>{buffer.data(), n}))
      return fail(Error::io("Channel closed"));
    done += n;
  }
  return {};
}

// Returns how many bytes were read, which may be fewer than asked: a read ends at the file's end
// or where the clusters stop being neighbours. The caller repeats with a larger offset; 0 means
// the end, or an empty buffer.
Result<std::size_t> ExfatVolume::read_at(const EntryInfo& file, std::uint64_t offset,
                                         std::span<std::uint8_t> into) {
  if (file.is_dir) return fail(Error::fs("'" + file.name + "' is a directory"));
  if (offset >= file.size || into.empty()) return std::size_t{0};
  auto& cache = impl_->read_chain;
  if (cache.first != file.first_cluster || cache.second.empty()) {
    auto clusters = impl_->chain(file.first_cluster, file.contiguous, file.size);
    if (!clusters) return fail(clusters.error());
    if (std::uint64_t{clusters->size()} * impl_->cluster_bytes < file.size)
      return fail(Error::fs("Cluster index out of range"));
    cache = {file.first_cluster, std::move(*clusters)};
  }
  const auto& clusters = cache.second;
  auto index = offset / impl_->cluster_bytes;
  auto within = offset % impl_->cluster_bytes;
  std::uint64_t span_bytes = impl_->cluster_bytes - within;
  // With 4096-byte clusters 5, 6 and 9, a request for 12000 bytes at offset 1000 gets 3096 + 4096
  // = 7192 bytes.
  while (span_bytes < into.size() && index + 1 < clusters.size() &&
         clusters[index + 1] == clusters[index] + 1) {
    ++index;
    span_bytes += impl_->cluster_bytes;
  }
  auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>({into.size(), span_bytes, file.size - offset}));
  auto r = impl_->pread_all(into.data(), n,
                            impl_->cluster_pos(clusters[offset / impl_->cluster_bytes]) + within);
  if (!r) return fail(r.error());
  return n;
}

}  // namespace ventoy
