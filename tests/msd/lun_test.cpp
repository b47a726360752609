#include "otg/msd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tessery::otg {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in{p};
  return {std::istreambuf_iterator<char>(in), {}};
}

struct LunFixture : ::testing::Test {
  test::TempDir dir;
  fs::path gadget = dir.path() / "tessery";
  fs::path lun = gadget / "functions" / "mass_storage.usb0" / "lun.0";
  std::vector<std::chrono::milliseconds> pauses;
  LunTimings timings{[this](std::chrono::milliseconds d) { pauses.push_back(d); }};
};

TEST_F(LunFixture, LoadsAFileWithItsFlagsAndEjectsAgain) {
  auto image = dir.path() / "disk.iso";
  std::ofstream{image} << "x";
  // The gadget's function directory exists; its LUN directory is made on first use.
  fs::create_directories(lun.parent_path());
  ASSERT_TRUE(
      configure_lun("mass_storage.usb0", gadget, 0, {image, true, true, true, true}, timings));
  EXPECT_EQ(read(lun / "file"), image.string() + "\n");
  for (const char* flag : {"cdrom", "ro", "removable", "nofua"})
    EXPECT_EQ(read(lun / flag), "1\n") << flag;
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<ms>{ms(200), ms(50), ms(200)})) << "the cdrom change adds a pause";

  // Unchanged flags are not written again; a missing file leaves the unit empty.
  fs::remove(lun / "ro");
  pauses.clear();
  ASSERT_TRUE(configure_lun("mass_storage.usb0", gadget, 0,
                            {dir.path() / "gone.iso", true, false, true, true}, timings));
  EXPECT_EQ(read(lun / "ro"), "0\n");
  EXPECT_EQ(read(lun / "file"), "\n");
  EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(LunFixture, ForcedEjectIsUsedWhenTheKernelOffersIt) {
  fs::create_directories(lun);
  std::ofstream{lun / "forced_eject"} << "";
  std::ofstream{lun / "file"} << "/old.iso\n";
  ASSERT_TRUE(configure_lun("mass_storage.usb0", gadget, 0, {}, timings));
  EXPECT_EQ(read(lun / "forced_eject"), "1\n");
  EXPECT_EQ(read(lun / "file"), "/old.iso\n") << "the eject went through forced_eject only";
}

TEST_F(LunFixture, AnUnwritableAttributeEndsTheUpdate) {
  fs::create_directories(lun / "cdrom");  // a directory cannot be opened for writing
  auto r = configure_lun("mass_storage.usb0", gadget, 0, {{}, true, false, true, true}, timings);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Failed to open"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(lun / "ro"));
}

}  // namespace
}  // namespace tessery::otg
