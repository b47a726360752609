#pragma once

#include "config/app_config.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessery::diagnostics {

/// Where the board is read from; tests point them at a temporary tree.
struct SystemSources {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path stat = "/proc/stat";
  std::filesystem::path device_tree_model = "/proc/device-tree/model";
  std::filesystem::path net_class = "/sys/class/net";
};

struct MemoryInfo {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};
/// From the text of /proc/meminfo (kB values, given in bytes).
MemoryInfo parse_meminfo(std::string_view text);

/// The processor's name: the first "model name"/"Model" line of /proc/cpuinfo, else the
/// device-tree model, else "aarch64 {N}C" from the processor count, else "aarch64".
std::string cpu_model(const std::optional<std::string>& cpuinfo,
                      const std::optional<std::string>& device_tree_model);

/// Processor load between two readings of /proc/stat's first line; the first reading gives the
/// average since boot. Shared by all requests.
class CpuSampler {
 public:
  float sample(std::string_view stat_first_line);

 private:
  std::mutex mutex_;
  std::uint64_t idle_ = 0;
  std::uint64_t total_ = 0;
};

struct InterfaceAddress {
  std::string interface;
  std::string ip;
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};
/// Addresses of the interfaces that are up, without loopback, link-local and unspecified ones;
/// each pair once, in the system's order.
std::vector<InterfaceAddress> network_addresses(const std::filesystem::path& net_class);

struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;
};
std::optional<DiskSpace> disk_space(const std::filesystem::path& dir);

std::string host_name();

/// The answer of GET /api/info.
std::string system_info_json(const config::AppConfig& config, const SystemSources& sources,
                             CpuSampler& cpu, const std::vector<std::string>& serial_ports);

}  // namespace tessery::diagnostics
