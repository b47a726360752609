#include "tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ventoy {
namespace {

using test::run;

class ExfatVolumeTest : public ::testing::Test {
 protected:
  // 64 MiB: a 31 MB data partition with 4 KiB clusters, where a directory outgrows its first
  // cluster after 128 entries.
  void SetUp() override { make("64M"); }

  void make(const char* size) {
    ASSERT_TRUE(init_resources(test::make_resources(dir_.path() / "res")));
    auto image = create_image(image_path(), size);
    ASSERT_TRUE(image) << image.error().display();
    image_ = *image;
  }

  std::filesystem::path image_path() const { return dir_.path() / "ventoy.img"; }

  ExfatVolume volume() {
    auto v = image_.open_volume();
    EXPECT_TRUE(v) << v.error().display();
    return std::move(*v);
  }

  // fsck.exfat on the data partition, cut out of the image.
  void expect_clean(const std::string& step) {
    auto part = dir_.path() / "p1.img";
    ASSERT_EQ(
        run({"dd", "if=" + image_path().string(), "of=" + part.string(), "bs=512",
             "skip=" + std::to_string(image_.layout.data_start),
             "count=" + std::to_string(image_.layout.data_sectors), "conv=sparse", "status=none"}),
        0);
    std::string out;
    int rc = run({"fsck.exfat", "-n", part.string()}, &out);
    EXPECT_EQ(rc, 0) << "after " << step << ":\n" << out;
  }

  // The file's bytes as sleuthkit reads them, found through its own listing of the entries in
  // use (a replaced file's old entry stays behind, marked deleted).
  std::vector<std::uint8_t> icat(const std::string& path) {
    std::string listing;
    auto offset = std::to_string(image_.layout.data_start);
    EXPECT_EQ(run({"fls", "-f", "exfat", "-o", offset, "-r", "-p", "-u", image_path().string()},
                  &listing),
              0);
    std::istringstream lines{listing};
    std::string line;
    while (std::getline(lines, line)) {
      auto tab = line.find('\t');
      if (tab == std::string::npos || line.substr(tab + 1) != path) continue;
      auto colon = line.find(':');
      auto inode = line.substr(4, colon - 4);
      auto out = dir_.path() / "icat.out";
      std::string shell_free_output;
      // icat writes to standard output: the bytes come back through run's capture.
      EXPECT_EQ(run({"icat", "-f", "exfat", "-o", offset, image_path().string(), inode},
                    &shell_free_output),
                0);
      return {shell_free_output.begin(), shell_free_output.end()};
    }
    ADD_FAILURE() << path << " not in fls listing:\n" << listing;
    return {};
  }

  std::vector<std::uint8_t> read_back(ExfatVolume& v, const std::string& path) {
    auto entry = v.lookup(path);
    EXPECT_TRUE(entry && *entry) << path;
    std::vector<std::uint8_t> out;
    auto r = v.read_file(**entry, [&](std::span<const std::uint8_t> chunk) {
      out.insert(out.end(), chunk.begin(), chunk.end());
      return true;
    });
    EXPECT_TRUE(r) << r.error().display();
    return out;
  }

  tessery::test::TempDir dir_;
  VentoyImage image_;
};

TEST_F(ExfatVolumeTest, FreshVolumeIsCleanAndEmpty) {
  expect_clean("format");
  auto v = volume();
  EXPECT_EQ(v.cluster_size(), 4096u);
  auto items = v.list("/");
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  std::string label;
  auto part = dir_.path() / "p1.img";
  EXPECT_EQ(run({"exfatlabel", part.string()}, &label), 0);
  EXPECT_NE(label.find("Tessery"), std::string::npos) << label;
}

TEST_F(ExfatVolumeTest, EveryMutationLeavesACleanVolume) {
  auto v = volume();
  ASSERT_TRUE(v.mkdir("isos"));
  expect_clean("mkdir");

  std::vector<std::uint8_t> none;
  ASSERT_TRUE(v.write_file("/isos/empty.txt", 0, test::source_of(none)));
  expect_clean("empty file");

  auto big = test::random_bytes(5 * 4096 * 37 + 123, 7);  // many clusters, a partial last one
  auto r = v.write_file("/isos/big.iso", big.size(), test::source_of(big));
  ASSERT_TRUE(r) << r.error().display();
  expect_clean("multi-cluster file");
  EXPECT_EQ(read_back(v, "isos/big.iso"), big);
  EXPECT_EQ(icat("isos/big.iso"), big);

  const auto free_before = v.free_bytes();
  auto smaller = test::random_bytes(10000, 8);
  ASSERT_TRUE(v.write_file("isos/BIG.iso", smaller.size(), test::source_of(smaller)));
  expect_clean("overwrite");
  EXPECT_EQ(read_back(v, "isos/big.iso"), smaller);
  EXPECT_EQ(icat("isos/BIG.iso"), smaller) << "the overwrite keeps the new name's spelling";
  EXPECT_GT(v.free_bytes(), free_before) << "the old clusters are freed";

  // 60 sets of 3 entries each outgrow the directory's first 128-entry cluster.
  for (int i = 0; i < 60; ++i) {
    auto bytes = test::random_bytes(100 + i, 100 + i);
    ASSERT_TRUE(
        v.write_file("isos/file" + std::to_string(i), bytes.size(), test::source_of(bytes)));
  }
  expect_clean("directory grown past one cluster");
  auto listed = v.list("isos");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 62u);
  EXPECT_EQ(read_back(v, "isos/file59"), test::random_bytes(159, 159));
  EXPECT_EQ(icat("isos/file59"), test::random_bytes(159, 159));

  ASSERT_TRUE(v.remove("isos/file3"));
  expect_clean("delete of a file");
  auto used = v.used_bytes();
  ASSERT_TRUE(used);
  ASSERT_TRUE(v.remove("/isos/"));
  expect_clean("delete of a tree");
  EXPECT_TRUE(v.list("/")->empty());
  EXPECT_EQ(*v.used_bytes(), 0u);

  // The volume reopened sees the same, and its space is back.
  auto again = volume();
  EXPECT_TRUE(again.list("/")->empty());
  EXPECT_EQ(again.free_bytes(), v.free_bytes());
}

TEST_F(ExfatVolumeTest, NamesMatchWithoutCaseAndBadNamesAreRefused) {
  auto v = volume();
  ASSERT_TRUE(v.mkdir("iso"));
  ASSERT_TRUE(v.mkdir("ä"));
  EXPECT_TRUE(*v.lookup("ISO"));
  EXPECT_TRUE(*v.lookup("/Ä/"));
  EXPECT_TRUE(v.mkdir("a/b/c", true));
  EXPECT_TRUE(*v.lookup("/a//b/c/"));

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", "Filesystem error: Empty path"},
      {"///", "Filesystem error: Empty path"},
      {"missing/x", "Filesystem error: Directory 'missing' not found"},
      {"a/missing/x", "Filesystem error: Directory 'a/missing' not found"},
      {"iso", "Filesystem error: Entry 'iso' already exists"},
      {"..", "Filesystem error: Invalid directory name: '..'"},
      {"what?", "Filesystem error: Invalid directory name: 'what?'"},
      {"tab\tname", "Filesystem error: Invalid directory name: 'tab\tname'"},
  };
  for (const auto& c : cases) {
    auto r = v.mkdir(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), c.error) << c.path;
  }
  std::vector<std::uint8_t> one{1};
  ASSERT_TRUE(v.write_file("f", 1, test::source_of(one)));
  EXPECT_EQ(v.mkdir("f/x").error().display(), "Filesystem error: 'f' is not a directory");
  EXPECT_EQ(v.write_file("iso", 1, test::source_of(one)).error().display(),
            "Filesystem error: 'iso' is a directory");
  EXPECT_EQ(v.write_file(std::string(256, 'n'), 1, test::source_of(one)).error().display(),
            "Filesystem error: Invalid filename length");
  EXPECT_EQ(v.remove("nope").error().display(), "Filesystem error: 'nope' not found");
  expect_clean("refused requests");
}

TEST_F(ExfatVolumeTest, AFileLargerThanTheFreeSpaceIsRefusedWhole) {
  auto v = volume();
  const auto free = v.free_bytes();
  auto r = v.write_file("huge", free + 1, [](std::span<std::uint8_t> into) -> Result<std::size_t> {
    std::fill(into.begin(), into.end(), 0);
    return into.size();
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Not enough free space"), std::string::npos);
  EXPECT_EQ(v.free_bytes(), free);
  // A source that ends early gives its clusters back.
  auto partial = test::random_bytes(9000, 1);
  r = v.write_file("short", 20000, test::source_of(partial));
  ASSERT_FALSE(r);
  EXPECT_EQ(v.free_bytes(), free);
  EXPECT_FALSE(*v.lookup("short"));
  expect_clean("refused writes");
}

// A file of unknown size: room set aside from a bound, filled in pieces of any length, and only
// what was written is kept; until the commit the volume shows nothing of it.
TEST_F(ExfatVolumeTest, APendingFileTakesOnlyWhatWasWrittenAndNothingUntilCommitted) {
  auto v = volume();
  ASSERT_TRUE(v.mkdir("isos"));
  const auto free = v.free_bytes();
  auto bytes = test::random_bytes(3 * 4096 * 10 + 77, 11);
  auto file = v.begin_file(1 << 20);
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->capacity(), 1u << 20);
  EXPECT_EQ(v.free_bytes(), free - (1 << 20)) << "held clusters do not count as free";
  for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 + 1) {
    auto n = std::min(piece, bytes.size() - at);
    ASSERT_TRUE(file->append(std::span<const std::uint8_t>{bytes.data() + at, n}));
  }
  EXPECT_FALSE(*volume().lookup("isos/grown.iso"));
  expect_clean("data written, not yet committed");
  auto committed = v.commit_file("isos/grown.iso", *file);
  ASSERT_TRUE(committed) << committed.error().display();
  expect_clean("commit");
  EXPECT_EQ(icat("isos/grown.iso"), bytes);
  EXPECT_EQ(volume().free_bytes(), free - 31 * 4096) << "the unused rest is free again";

  auto small = v.begin_file(4096);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->append(test::random_bytes(4097, 1)));
}

// Replacing a file in a directory with no free entry needs a cluster to grow the directory by:
// with none left the replace is refused and the old file stays whole, its clusters its own.
TEST_F(ExfatVolumeTest, AReplaceThatFindsNoRoomKeepsTheOldFile) {
  auto v = volume();
  ASSERT_TRUE(v.mkdir("isos"));
  // 42 sets of 3 entries leave 2 of the directory's 128: too few for another set.
  for (int i = 0; i < 42; ++i) {
    auto bytes = test::random_bytes(5000, 300 + i);
    ASSERT_TRUE(v.write_file("isos/f" + std::to_string(i), bytes.size(), test::source_of(bytes)));
  }
  const auto old = test::random_bytes(5000, 300);
  auto replacement = test::random_bytes(4096, 99);
  // Room for the new data and nothing more.
  auto filler_size = v.free_bytes() - replacement.size();
  ASSERT_TRUE(v.write_file("filler", filler_size, [](std::span<std::uint8_t> into) {
    std::fill(into.begin(), into.end(), 0xAB);
    return Result<std::size_t>{into.size()};
  }));
  ASSERT_EQ(v.free_bytes(), replacement.size());

  auto refused = v.write_file("isos/f0", replacement.size(), test::source_of(replacement));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Not enough free space"), std::string::npos)
      << refused.error().display();
  expect_clean("a refused replace");
  EXPECT_EQ(v.free_bytes(), replacement.size()) << "the new data's clusters are free again";
  EXPECT_EQ(read_back(v, "isos/f0"), old);
  EXPECT_EQ(icat("isos/f0"), old);
  auto reopened = volume();
  EXPECT_EQ(read_back(reopened, "isos/f0"), old);
  EXPECT_EQ(reopened.free_bytes(), replacement.size());

  // Given room, the same replace grows the directory and frees the old file's two clusters.
  ASSERT_TRUE(v.remove("filler"));
  const auto free = v.free_bytes();
  auto stored = v.write_file("isos/f0", replacement.size(), test::source_of(replacement));
  ASSERT_TRUE(stored) << stored.error().display();
  expect_clean("the replace given room");
  EXPECT_EQ(icat("isos/f0"), replacement);
  EXPECT_EQ(icat("isos/f1"), test::random_bytes(5000, 301));
  EXPECT_EQ(v.list("isos")->size(), 42u);
  EXPECT_EQ(v.free_bytes(), free) << "one cluster of data and one of directory for the old two";
}

// Two writers of one image, each with its own volume object: what one sets aside the other holds,
// so neither writes into the other's clusters; without the hold, the commit refuses clusters
// that another file took meanwhile.
TEST_F(ExfatVolumeTest, ClustersSetAsideAreLeftAloneByOtherWriters) {
  auto first = volume();
  auto pending = first.begin_file(64 * 4096);
  ASSERT_TRUE(pending);
  auto upload = test::random_bytes(64 * 4096, 21);
  ASSERT_TRUE(pending->append(upload));

  auto other = volume();
  other.hold(pending->runs());
  auto meanwhile = test::random_bytes(20 * 4096, 22);
  ASSERT_TRUE(other.write_file("meanwhile.bin", meanwhile.size(), test::source_of(meanwhile)));
  ASSERT_TRUE(other.mkdir("dir"));
  auto committed = volume().commit_file("upload.bin", *pending);
  ASSERT_TRUE(committed) << committed.error().display();
  expect_clean("two writers");
  EXPECT_EQ(icat("upload.bin"), upload);
  EXPECT_EQ(icat("meanwhile.bin"), meanwhile);

  auto unheld = volume().begin_file(8 * 4096);
  ASSERT_TRUE(unheld);
  ASSERT_TRUE(unheld->append(test::random_bytes(8 * 4096, 23)));
  auto taker = test::random_bytes(8 * 4096, 24);
  ASSERT_TRUE(volume().write_file("taker.bin", taker.size(), test::source_of(taker)));
  auto refused = volume().commit_file("late.bin", *unheld);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Filesystem error: The clusters set aside for the file are in use");
  EXPECT_FALSE(*volume().lookup("late.bin"));
  expect_clean("refused commit");
}

TEST(ExfatForeignVolume, AVolumeMadeByMkfsOpensListsAndTakesFiles) {
  tessery::test::TempDir dir;
  auto part = dir.path() / "foreign.img";
  test::write_file(part, {});
  std::filesystem::resize_file(part, 96 << 20);
  std::string out;
  ASSERT_EQ(run({"mkfs.exfat", "-L", "OTHER", part.string()}, &out), 0) << out;
  auto v = ExfatVolume::open(part, 0);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_TRUE(v->list("/")->empty());
  ASSERT_TRUE(v->mkdir("Docs"));
  auto bytes = test::random_bytes(300000, 5);
  ASSERT_TRUE(v->write_file("docs/Ünïcode name.bin", bytes.size(), test::source_of(bytes)));
  auto items = v->list("docs");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].name, "Ünïcode name.bin");
  EXPECT_EQ((*items)[0].path, "docs/Ünïcode name.bin");
  EXPECT_EQ((*items)[0].size, bytes.size());
  EXPECT_EQ(run({"fsck.exfat", "-n", part.string()}, &out), 0) << out;
}

// A damaged boot sector whose cluster count asks for a FAT far larger than the image is refused
// before anything of that size is made.
TEST(ExfatForeignVolume, AClusterCountBeyondTheImageIsRefused) {
  tessery::test::TempDir dir;
  auto part = dir.path() / "damaged.img";
  test::write_file(part, {});
  std::filesystem::resize_file(part, 8 << 20);
  std::string out;
  ASSERT_EQ(run({"mkfs.exfat", part.string()}, &out), 0) << out;
  {
    std::fstream f{part, std::ios::in | std::ios::out | std::ios::binary};
    f.seekp(92);
    const char count[4] = {'\xF0', '\xFF', '\xFF', '\x7F'};
    f.write(count, 4);
  }
  auto v = ExfatVolume::open(part, 0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "IO error: read: unexpected end of image");
}

}  // namespace
}  // namespace ventoy
