#include "utils/module.hpp"

#include "utils/log.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U  // Linux 6.3
#endif

namespace tessery::utils {

namespace {

std::unexpected<std::string> failure(std::string reason) {
  return std::unexpected(std::move(reason));
}

std::unexpected<std::string> call_failure(const char* call) {
  return failure(fmt::format("{}: {}", call, std::system_category().message(errno)));
}

// The pages of the program's copy that the check and the copy read in: from here on the loader
// maps the memory file, and these would only count as resident.
void release_pages(const unsigned char* bytes, std::uint64_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes);
  const auto begin = (start + page - 1) & ~(page - 1);
  const auto end = (start + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

std::expected<void*, std::string> load(std::string_view name, const EmbeddedModule& module) {
  // A copy that is not the one built (cut short, damaged) is refused before the loader maps it:
  // mapped, the missing part would kill the process at its first use.
  if (module.size != module.built_size)
    return failure(
        fmt::format("this program holds {} of its {} bytes", module.size, module.built_size));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(module.bytes, module.size, digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != sizeof module.sha256)
    return failure("its SHA-256 cannot be computed");
  if (std::memcmp(digest, module.sha256, sizeof module.sha256) != 0)
    return failure("this program's copy differs from the one built (SHA-256 mismatch)");

  // Never executed, only mapped: the memory file can be non-executable where the kernel allows it.
  const std::string file{name};
  int fd = ::memfd_create(file.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(file.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return call_failure("memfd_create");
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  for (std::uint64_t done = 0; done < module.size;) {
    const auto n = ::write(fd, module.bytes + done, module.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return call_failure("write");
    done += static_cast<std::uint64_t>(n);
  }
  release_pages(module.bytes, module.size);
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return call_failure("fcntl(F_ADD_SEALS)");

  // Every symbol bound now: a missing one is a load error here, not a crash at its first call.
  const auto path = fmt::format("/proc/self/fd/{}", fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return failure(why != nullptr ? why : "cannot be loaded");
  }
  // The loader knows the module by that path: the descriptor stays open so that the name keeps
  // naming it (debuggers and the sanitizers' symbolizer read the module through it).
  closer.fd = -1;
  get_logger("tessery::utils::module")
      ->debug("Loaded module {} ({} bytes) from this program", name, module.size);
  return handle;
}

}  // namespace

std::expected<void*, std::string> module_entry(std::string_view name, const EmbeddedModule* module,
                                               const char* entry) {
  auto unavailable = [name](std::string_view reason) {
    return std::unexpected(fmt::format("Module {} unavailable: {}", name, reason));
  };
  if (module == nullptr) return unavailable("this program does not carry it");

  static std::mutex mutex;
  // Never destroyed: a thread may still ask at the process's end.
  static auto* loaded = new std::map<const EmbeddedModule*, std::expected<void*, std::string>>;
  std::lock_guard lock{mutex};
  auto found = loaded->find(module);
  if (found == loaded->end()) found = loaded->emplace(module, load(name, *module)).first;
  if (!found->second) return unavailable(found->second.error());
  ::dlerror();
  void* address = ::dlsym(*found->second, entry);
  if (address == nullptr) {
    const char* why = ::dlerror();
    return unavailable(why != nullptr ? why : fmt::format("no symbol {}", entry));
  }
  return address;
}

}  // namespace tessery::utils
