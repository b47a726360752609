#include "msd/ventoy_drive.hpp"

#include "msd/image.hpp"

#include "ventoy-img/tools.hpp"

#include <gtest/gtest.h>

namespace tessery::msd {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::span<const char> chars(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class DriveUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ventoy::init_resources(ventoy::test::make_resources(dir_.path() / "res")));
    auto made = create_drive(image_, kMinDriveMb);
    ASSERT_TRUE(made) << made.error().message();
  }

  DriveUpload begin(std::string_view path, std::uint64_t bound) {
    auto upload = DriveUpload::begin(image_, path, bound, 0);
    EXPECT_TRUE(upload) << upload.error().message();
    return std::move(*upload);
  }

  Bytes read_back(std::string_view path) {
    auto entry = drive_file_entry(image_, path);
    EXPECT_TRUE(entry) << path;
    auto volume = ventoy::open_ventoy_image(image_)->open_volume();
    Bytes out;
    (void)volume->read_file(*entry, [&](std::span<const std::uint8_t> chunk) {
      out.insert(out.end(), chunk.begin(), chunk.end());
      return true;
    });
    return out;
  }

  // fsck.exfat on the data partition, cut out of the image.
  void expect_clean(const std::string& step) {
    auto layout = ventoy::open_ventoy_image(image_)->layout;
    auto part = dir_.path() / "p1.img";
    ASSERT_EQ(ventoy::test::run({"dd", "if=" + image_.string(), "of=" + part.string(), "bs=512",
                                 "skip=" + std::to_string(layout.data_start),
                                 "count=" + std::to_string(layout.data_sectors), "conv=sparse",
                                 "status=none"}),
              0);
    std::string out;
    EXPECT_EQ(ventoy::test::run({"fsck.exfat", "-n", part.string()}, &out), 0)
        << "after " << step << ":\n"
        << out;
  }

  test::TempDir dir_;
  fs::path image_ = dir_.path() / "ventoy.img";
};

// Two uploads and a change of the drive at once: each upload writes only into its own room, so
// both files come out whole.
TEST_F(DriveUploadTest, UploadsAtOnceAndChangesMeanwhileKeepToTheirOwnClusters) {
  auto a = begin("/a.bin", 4 << 20);
  auto b = begin("/b.bin", 4 << 20);
  Bytes a_bytes, b_bytes;
  for (unsigned i = 0; i < 4; ++i) {
    auto a_piece = ventoy::test::random_bytes(1 << 20, 10 + i);
    auto b_piece = ventoy::test::random_bytes(1 << 20, 20 + i);
    ASSERT_TRUE(a.write(chars(a_piece)));
    ASSERT_TRUE(b.write(chars(b_piece)));
    a_bytes.insert(a_bytes.end(), a_piece.begin(), a_piece.end());
    b_bytes.insert(b_bytes.end(), b_piece.begin(), b_piece.end());
    if (i == 1) {
      ASSERT_TRUE(make_drive_dir(image_, "meanwhile"));
    }
  }
  EXPECT_FALSE(a.write(chars(Bytes(1, 0)))) << "past its room";
  ASSERT_TRUE(b.commit("/b.bin"));
  ASSERT_TRUE(a.commit("/a.bin"));
  EXPECT_EQ(read_back("a.bin"), a_bytes);
  EXPECT_EQ(read_back("b.bin"), b_bytes);
  expect_clean("two uploads and a mkdir");
}

TEST_F(DriveUploadTest, ARevokedOrDroppedUploadLeavesTheVolumeAsItWas) {
  const auto free = *drive_free_bytes(image_);
  auto piece = ventoy::test::random_bytes(1 << 20, 1);
  {
    auto cut = begin("/cut.bin", 8 << 20);
    ASSERT_TRUE(cut.write(chars(piece)));
    EXPECT_EQ(*drive_free_bytes(image_), free - (8 << 20)) << "the room is held while it runs";
    revoke_drive_uploads(image_, drive_in_use_error());
    EXPECT_EQ(*drive_free_bytes(image_), free);
    auto refused = cut.write(chars(piece));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), drive_in_use_error());
    EXPECT_EQ(cut.commit("/cut.bin").error(), drive_in_use_error());
  }
  {
    auto dropped = begin("/dropped.bin", 8 << 20);
    ASSERT_TRUE(dropped.write(chars(piece)));
  }
  EXPECT_EQ(*drive_free_bytes(image_), free);
  EXPECT_TRUE(list_drive(image_, "/")->empty());
  expect_clean("revoked and dropped uploads");

  auto missing = DriveUpload::begin(image_, "/nowhere/x.bin", 1, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Internal error: Filesystem error: Directory 'nowhere' not found");
}

// The image is sparse: what the upload writes takes room on the data disk, which keeps its
// reserve for the rest of the appliance.
TEST_F(DriveUploadTest, TheDataDiskKeepsItsReserve) {
  const auto disk_free = *free_space(dir_.path());
  const std::string refused =
      "Internal error: Not enough disk space: " + std::to_string((disk_free + (1ull << 30)) >> 20) +
      " MiB must stay free on the data disk";
  auto at_once = DriveUpload::begin(image_, "/a.bin", 1 << 20, disk_free + (1ull << 30));
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().message(), refused);

  auto later = DriveUpload::begin(image_, "/a.bin", 128 << 20, disk_free - (64 << 20));
  ASSERT_TRUE(later) << later.error().message();
  auto written = later->write(chars(Bytes(128 << 20)));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("must stay free on the data disk"), std::string::npos);
  EXPECT_TRUE(list_drive(image_, "/")->empty());
}

}  // namespace
}  // namespace tessery::msd
