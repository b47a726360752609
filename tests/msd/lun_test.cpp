#include "hwcodec/log_capture.hpp"
#include "otg/msd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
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

TEST_F(LunFixture, ABusyMediumIsRetriedWithGrowingPausesUpToFiveTimes) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    int failures;  // the first writes of "file" that fail
    int error;
    bool loaded;
    std::vector<ms> pauses;  // after the eject's 200 ms
  };
  const Case cases[] = {
      {"busy twice, then taken", 2, EBUSY, true, {ms(50), ms(100), ms(200)}},
      {"busy every time", 100, EBUSY, false, {ms(50), ms(100), ms(200), ms(400)}},
      {"another error", 1, EIO, false, {}},
  };
  auto image = dir.path() / "disk.iso";
  std::ofstream{image} << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lun);
    fs::create_directories(lun);
    // The kernel's eject attribute keeps the eject away from "file", so every "file" write
    // below is a load; the flags already hold what is wanted.
    std::ofstream{lun / "forced_eject"} << "";
    for (auto [flag, value] :
         {std::pair{"cdrom", "0"}, {"ro", "0"}, {"removable", "1"}, {"nofua", "1"}})
      std::ofstream{lun / flag} << value << "\n";
    int writes = 0;
    LunTimings staged = timings;
    staged.write_attr = [&](const fs::path& file, std::string_view value) -> Result<void> {
      if (file.filename() == "file" && ++writes <= c.failures)
        return fail(
            AppError::io("Failed to write to " + file.string() + ": " + os_error_text(c.error)));
      return write_configfs_attr(file, value);
    };
    pauses.clear();
    test::LogCapture log{{"tessery::otg::msd"}};

    auto r =
        configure_lun("mass_storage.usb0", gadget, 0, {image, false, false, true, true}, staged);

    int retries = 0;
    for (const auto& rec : log.records()) {
      if (rec.text.starts_with("LUN 0 file write busy")) {
        EXPECT_EQ(rec.text,
                  "LUN 0 file write busy, retrying (attempt " + std::to_string(++retries) + "/5)");
      }
    }
    EXPECT_EQ(log.count("LUN 0 configured with file"), c.loaded ? 1u : 0u);
    EXPECT_EQ(bool(r), c.loaded);
    if (c.loaded) {
      EXPECT_EQ(read(lun / "file"), image.string() + "\n");
      EXPECT_EQ(retries, c.failures);
    } else {
      EXPECT_NE(r.error().message().find(os_error_text(c.error)), std::string::npos)
          << r.error().message();
      EXPECT_FALSE(fs::exists(lun / "file"));
      EXPECT_EQ(writes, c.error == EBUSY ? 5 : 1) << "only a busy medium is tried again";
      EXPECT_EQ(retries, writes - 1);
    }
    auto expected = c.pauses;
    expected.insert(expected.begin(), ms(200));
    EXPECT_EQ(pauses, expected);
  }
}

}  // namespace
}  // namespace tessery::otg
