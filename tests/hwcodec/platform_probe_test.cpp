#include "hwcodec/platform_probe.hpp"

#include "hwcodec/log_capture.hpp"
#include "hwcodec/tools.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tessery::hwcodec {
namespace {

// A machine of our own: a temporary root, a set of loadable libraries and an environment.
struct FakeMachine {
  test::TempDir root;
  std::set<std::string> libraries;
  std::vector<std::string> loaded;
  std::map<std::string, std::string> environment;

  ProbeEnv env() {
    return ProbeEnv{root.path().string(),
                    [this](const char* name) {
                      loaded.push_back(name);
                      return libraries.contains(name);
                    },
                    [this](const char* name) -> const char* {
                      auto it = environment.find(name);
                      return it == environment.end() ? nullptr : it->second.c_str();
                    }};
  }
  void file(const std::string& path, std::string_view text = "") { test::write_file(root / path.substr(1), text); }
};

TEST(PlatformProbe, VendorLibrariesAreOnlyLoaded) {
  test::LogCapture logs{{"hwcodec"}};
  FakeMachine m;
  m.libraries = {"libcuda.so", "libnvidia-encode.so.1"};
  EXPECT_EQ(probe_nvidia(m.env()), 0);
  EXPECT_EQ(logs.count("[*] NVIDIA: driver support detected"), 1u);
  m.libraries = {"libcuda.so.1"};
  EXPECT_EQ(probe_nvidia(m.env()), -1);
  EXPECT_EQ(logs.count("[*] NVIDIA: libnvidia-encode.so not found"), 1u);
  m.libraries = {};
  EXPECT_EQ(probe_nvidia(m.env()), -1);
  EXPECT_EQ(logs.count("[*] NVIDIA: libcuda.so not found"), 1u);

  EXPECT_EQ(probe_amf(m.env()), -1);
  m.libraries = {"libamfrt64.so.1", "libmfx-gen.so.1.2"};
  EXPECT_EQ(probe_amf(m.env()), 0);
  m.loaded.clear();
  EXPECT_EQ(probe_intel(m.env()), 0);
  EXPECT_EQ(m.loaded, (std::vector<std::string>{"libvpl.so", "libmfx.so", "libmfx-gen.so.1.2"}));
}

TEST(PlatformProbe, RockchipNodes) {
  test::LogCapture logs{{"hwcodec"}};
  FakeMachine m;
  EXPECT_EQ(probe_rkmpp(m.env()), -1);
  EXPECT_EQ(logs.count("[*] RKMPP: No Rockchip MPP device found"), 1u);
  m.file("/dev/rga");
  EXPECT_EQ(probe_rkmpp(m.env()), 0);
  EXPECT_EQ(logs.count("[*] RKMPP: Found /dev/rga"), 1u);
  m.file("/dev/mpp_service");
  EXPECT_EQ(probe_rkmpp(m.env()), 0);
  EXPECT_EQ(logs.count("[*] RKMPP: Found /dev/mpp_service"), 1u);
}

TEST(PlatformProbe, V4l2M2mScanAndAmlogicGuard) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> allow;
    int want;
    std::string_view message;
  };
  const std::string skipped =
      "[*] V4L2 M2M: skipped probe on Amlogic platform; set ONDREL_V4L2M2M_ALLOW=1 to enable";
  const Case cases[] = {
      {{}, std::nullopt, -1, "[*] V4L2 M2M: No M2M device found"},
      {{{"/dev/video5", ""}}, std::nullopt, -1, "[*] V4L2 M2M: No M2M device found"},
      {{{"/dev/video0", ""}}, std::nullopt, 0, "[*] V4L2 M2M: Found device /dev/video0"},
      {{{"/dev/video0", ""}, {"/dev/video10", ""}}, std::nullopt, 0,
       "[*] V4L2 M2M: Found device /dev/video10"},
      {{{"/proc/device-tree/compatible", std::string{"amlogic,s905\0other", 18}},
        {"/dev/video0", ""}},
       std::nullopt, -1, skipped},
      {{{"/proc/device-tree/compatible", "amlogic,s905"}, {"/dev/video0", ""}}, "0", -1, skipped},
      {{{"/proc/device-tree/model", "Odroid GXBB"}, {"/dev/video0", ""}}, "1", 0,
       "[*] V4L2 M2M: ONDREL_V4L2M2M_ALLOW is set; probing Amlogic video nodes"},
      {{{"/sys/class/video4linux/video1/name", "rkvdec decoder\n"}, {"/dev/video0", ""}},
       std::nullopt, -1, skipped},
      {{{"/sys/class/video4linux/video3/name", "meson\n"}, {"/dev/video0", ""}}, std::nullopt, 0,
       "[*] V4L2 M2M: Found device /dev/video0"},
  };
  for (auto& c : cases) {
    test::LogCapture logs{{"hwcodec"}};
    FakeMachine m;
    for (auto& [path, text] : c.files) m.file(path, text);
    if (c.allow) m.environment["ONDREL_V4L2M2M_ALLOW"] = *c.allow;
    EXPECT_EQ(probe_v4l2m2m(m.env()), c.want) << c.message;
    EXPECT_EQ(logs.count(c.message), 1u) << c.message;
  }
}

}  // namespace
}  // namespace tessery::hwcodec
