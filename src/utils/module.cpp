#include "utils/module.hpp"

#include "utils/log.hpp"

#include <fmt/format.h>

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace tessery::utils {

namespace {

std::vector<std::filesystem::path> module_directories() {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back(self.parent_path());
#ifdef TESSERY_MODULE_DIR
  dirs.emplace_back(TESSERY_MODULE_DIR);
#endif
  return dirs;
}

}  // namespace

std::expected<void*, std::string> module_entry(std::string_view file, const char* entry) {
  std::string reason = "not found";
  for (const auto& dir : module_directories()) {
    auto path = dir / file;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // Every symbol bound now: a missing one is a load error here, not a crash at its first call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      reason = why != nullptr ? why : "cannot be loaded";
      break;
    }
    ::dlerror();
    void* address = ::dlsym(handle, entry);
    if (address == nullptr) {
      const char* why = ::dlerror();
      reason = why != nullptr ? why : fmt::format("no symbol {}", entry);
      break;
    }
    get_logger("tessery::utils::module")->debug("Loaded module {}", path.string());
    return address;
  }
  return std::unexpected(fmt::format("Module {} unavailable: {}", file, reason));
}

}  // namespace tessery::utils
