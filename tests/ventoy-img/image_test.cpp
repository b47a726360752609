/*
 * Checks the image side of the library: loading the boot resources, parsing sizes, computing the
 * partition layout, building an image and opening it again. Loaded resources are state shared by
 * the whole process, and create_image depends on them, so the refusal test has to see the process
 * before init_resources has succeeded. The build test compares raw bytes with the generated
 * resource files, then asks sfdisk for its own reading of the partition table. Layout numbers are
 * in 512-byte sectors.
 */
#include "tools.hpp"

#include <gtest/gtest.h>

namespace ventoy {
namespace {

using test::run;

// Runs first in the binary: the resources are loaded once per process.
TEST(VentoyResources, MissingFilesAreNamedAndNothingIsLoaded) {
  tessery::test::TempDir dir;
  auto r = init_resources(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Resource not found: boot.img not found at " + (dir.path() / "boot.img").string());
  // All three files now exist, so the lookup passes and the size check is reached; the two empty
  // files go unmentioned because boot.img is the one reported.
  test::write_file(dir.path() / "boot.img", test::random_bytes(100, 1));
  test::write_file(dir.path() / "core.img", {});
  test::write_file(dir.path() / "ventoy.disk.img", {});
  r = init_resources(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "boot.img has invalid size: 100 bytes (expected 512)");
  EXPECT_FALSE(resources_loaded());
  auto image = create_image(dir.path() / "v.img", "64M");
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "Resources not initialized. Call init_resources() first.");
}

TEST(VentoySize, ParsesAndRefuses) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // Blanks, a leading plus and lower case are accepted, and a bare number counts bytes. The twenty
  // nines exceed the 64-bit maximum of about 1.8e19 and must fail instead of wrapping.
  const Case cases[] = {
      {"16384M", 16384ull << 20},
      {"  16384m ", 16384ull << 20},
      {"+16384M", 16384ull << 20},
      {"1g", 1ull << 30},
      {"4096", 4096},
      {"2K", 2048},
      {"16384MB", std::nullopt},
      {"-1G", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_size(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().kind, Error::Kind::size_parse) << c.text;
    }
  }
  EXPECT_EQ(parse_size(" 16384mb ").error().display(), "Failed to parse size string: 16384MB");
}

TEST(VentoyLayout, SmallestImageAndUnalignedSizes) {
  auto layout = compute_layout(64ull << 20);
  ASSERT_TRUE(layout);
  // 64 MiB is 131072 sectors: data starts at 2048 and runs 63488 sectors to 65536, where the 65536
  // EFI sectors begin and fill the rest.
  EXPECT_EQ(*layout, (ImageLayout{131072, 2048, 63488, 65536, 65536}));
  auto small = compute_layout((64ull << 20) - 1);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().display(), "Invalid image size: 63MB (minimum 64MB). Minimum is 64MB");
  // 7 sectors past the last 4 KiB boundary belong to no partition.
  auto odd = compute_layout((64ull << 20) + 7 * 512);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->total_sectors, 131079u);
  EXPECT_EQ(odd->efi_start + odd->efi_sectors, 131072u);
}

TEST(VentoyImage, BuildsBootCodePartitionsAndSignature) {
  tessery::test::TempDir dir;
  auto res = test::make_resources(dir.path() / "res");
  ASSERT_TRUE(init_resources(res));
  auto path = dir.path() / "ventoy.img";
  auto image = create_image(path, "1024M");
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->layout, (ImageLayout{2097152, 2048, 2029568, 2031616, 65536}));

  EXPECT_EQ(std::filesystem::file_size(path), 1ull << 30);
  auto bytes = test::read_range(path, 0, 1 << 20);
  auto boot = test::read_file(res / "boot.img");
  auto core = test::read_file(res / "core.img");
  auto disk = test::read_file(res / "ventoy.disk.img");
  // The signature replaces boot.img's bytes from 400, and boot.img resumes at 416. Comparison
  // stops at 440, since an MBR keeps its disk identifier and partition table between there and the
  // 55 AA mark.
  EXPECT_TRUE(std::equal(boot.begin(), boot.begin() + 400, bytes.begin()));
  EXPECT_TRUE(std::equal(kVentoySignature.begin(), kVentoySignature.end(), bytes.begin() + 400));
  EXPECT_TRUE(std::equal(boot.begin() + 416, boot.begin() + 440, bytes.begin() + 416));
  EXPECT_EQ(bytes[510], 0x55);
  EXPECT_EQ(bytes[511], 0xAA);
  // The core image follows from sector 1: 70000 bytes end at offset 70512, well before the data
  // partition at 1 MiB.
  EXPECT_TRUE(std::equal(core.begin(), core.end(), bytes.begin() + 512));
  EXPECT_EQ(test::read_range(path, 2031616ull * 512, disk.size()), disk);

  std::string dump;
  ASSERT_EQ(run({"sfdisk", "--dump", path.string()}, &dump), 0) << dump;
  EXPECT_NE(dump.find("ventoy.img1 : start=        2048, size=     2029568, type=7, bootable"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("ventoy.img2 : start=     2031616, size=       65536, type=ef"),
            std::string::npos)
      << dump;

  auto opened = open_ventoy_image(path);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->layout, image->layout);
  auto volume = opened->open_volume();
  ASSERT_TRUE(volume) << volume.error().display();
  // 32 KiB clusters: bitmap in cluster 2, the compressed up-case table in 3, the root in 4.
  EXPECT_EQ(volume->cluster_size(), 32768u);
  EXPECT_EQ(volume->root_cluster(), 4u);
}

TEST(VentoyImage, OpenRefusesAWrongSignature) {
  tessery::test::TempDir dir;
  auto path = dir.path() / "plain.img";
  // 64 MiB is the smallest size compute_layout accepts, so the refusal comes from the signature
  // and not from the size.
  test::write_file(path, std::vector<std::uint8_t>(64 << 20, 0));
  auto r = open_ventoy_image(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Image not found or invalid: Invalid Ventoy signature in " + path.string());
}

}  // namespace
}  // namespace ventoy
