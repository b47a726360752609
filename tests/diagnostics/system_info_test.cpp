#include "diagnostics/system_info.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace tessery::diagnostics {
namespace {

using namespace std::string_literals;

TEST(SystemInfo, Memory) {
  struct Case {
    const char* text;
    std::uint64_t total, used;
  } cases[] = {
      {"MemTotal:  1000 kB\nMemFree: 5 kB\nMemAvailable:  400 kB\n", 1024000, 614400},
      {"MemAvailable: 900 kB\nMemTotal: 800 kB\n", 819200, 0},  // more available than total
      {"MemTotal: lots kB\nMemAvailable: 10 kB\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    auto m = parse_meminfo(c.text);
    EXPECT_EQ(m.total, c.total) << c.text;
    EXPECT_EQ(m.used, c.used) << c.text;
  }
}

TEST(SystemInfo, ProcessorModel) {
  using O = std::optional<std::string>;
  struct Case {
    O cpuinfo, model;
    std::string want;
  } cases[] = {
      {"processor : 0\nmodel name\t: Cortex-A55 : r1\n", O{}, "Cortex-A55"},
      {"Model : Radxa ROCK 3A\n", O{}, "Radxa ROCK 3A"},
      {"model name :  \nprocessor : 0\n", O{"Board X\0"s}, "Board X"},
      {"processor : 0\nprocessor : 1\nprocessor : 2\nprocessor : 3\n", O{}, "aarch64 4C"},
      {O{}, O{"\n"}, "aarch64"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_model(c.cpuinfo, c.model), c.want);
}

TEST(SystemInfo, LoadBetweenSamples) {
  CpuSampler cpu;
  EXPECT_FLOAT_EQ(cpu.sample("cpu  100 0 100 700 100 0 0 0 0 0"), 20.0f);  // since boot
  EXPECT_FLOAT_EQ(cpu.sample("cpu  150 0 150 750 150 0 0 0"), 50.0f);
  EXPECT_FLOAT_EQ(cpu.sample("cpu  150 0 150 750 150 0 0 0"), 0.0f);  // same tick
  EXPECT_FLOAT_EQ(cpu.sample("cpu  1 2 3"), 0.0f);                    // too few: sample kept
  EXPECT_FLOAT_EQ(cpu.sample("cpu  150 0 250 750 150 0 0 0"), 100.0f);
  EXPECT_FLOAT_EQ(cpu.sample("cpu0 1 2 3 4"), 0.0f);
}

TEST(SystemInfo, AnswerShape) {
  config::AppConfig c;
  c.hid.backend = config::HidBackendKind::none;
  c.atx.enabled = false;
  c.msd.msd_dir.clear();
  auto dir = std::filesystem::temp_directory_path() / ("sysinfo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "net" / "eth9");
  std::ofstream{dir / "meminfo"} << "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n";
  SystemSources sources{dir / "meminfo", dir / "cpuinfo", dir / "stat", dir / "model", dir / "net"};
  CpuSampler cpu;
  auto j = nlohmann::ordered_json::parse(system_info_json(c, sources, cpu, {"/dev/ttyS1"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "build_date", "initialized", "platform",
                                            "capabilities", "device_info"}));
  EXPECT_EQ(j["capabilities"]["hid"], (nlohmann::json{{"available", false}, {"backend", "None"}}));
  EXPECT_EQ(j["capabilities"]["atx"], (nlohmann::json{{"available", false}, {"backend", nullptr}}));
  EXPECT_EQ(j["capabilities"]["video"]["backend"], nullptr);
  EXPECT_EQ(j["platform"]["audio"]["backends"], nlohmann::json::array({"alsa"}));
  EXPECT_EQ(j["device_info"]["memory_total"], 2048u * 1024);
  EXPECT_EQ(j["device_info"]["cpu_model"], "aarch64");
  EXPECT_EQ(j["device_info"]["cpu_usage"], 0);
  EXPECT_EQ(j["device_info"]["network_addresses"], nlohmann::json::array());
  EXPECT_EQ(j["device_info"]["serial_ports"], nlohmann::json::array({"/dev/ttyS1"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessery::diagnostics
