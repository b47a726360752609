/*
 * Opens libcurl at run time with dlopen and copies the addresses of its functions into one
 * process-wide table. load_curl() drives this through load(), which binds symbol after symbol and
 * then runs libcurl's global initialisation; the first step that fails leaves its reason in
 * `failure`. curl() returns the same table without a check.
 */
#include "utils/curl_api.hpp"

#include <fmt/format.h>

#include <dlfcn.h>

#include <mutex>

namespace tessery::utils {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

CurlApi table;
std::string failure;

template <typename Fn>
bool bind(void* lib, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(::dlsym(lib, name));
  // A slot left null by a failed lookup is told by the return value, which ends the chain of binds
  // in load().
  if (slot == nullptr) failure = fmt::format("{} has no {}", kLibrary, name);
  return slot != nullptr;
}

bool load() {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    failure = fmt::format("cannot load {}: {}", kLibrary, why != nullptr ? why : "unknown error");
    return false;
  }
  using GlobalInit = CURLcode (*)(long);
  GlobalInit global_init = nullptr;
  // The chain stops at the first missing symbol, so `failure` names that one and later slots stay
  // null.
  if (!(bind(lib, global_init, "curl_global_init") &&
        bind(lib, table.easy_init, "curl_easy_init") &&
        bind(lib, table.easy_setopt, "curl_easy_setopt") &&
        bind(lib, table.easy_perform, "curl_easy_perform") &&
        bind(lib, table.easy_getinfo, "curl_easy_getinfo") &&
        bind(lib, table.easy_cleanup, "curl_easy_cleanup") &&
        bind(lib, table.easy_strerror, "curl_easy_strerror") && bind(lib, table.url, "curl_url") &&
        bind(lib, table.url_cleanup, "curl_url_cleanup") &&
        bind(lib, table.url_set, "curl_url_set") && bind(lib, table.url_get, "curl_url_get") &&
        bind(lib, table.url_strerror, "curl_url_strerror") && bind(lib, table.free, "curl_free")))
    return false;
  // Runs after the binds because the message needs easy_strerror.
  if (auto rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    failure = fmt::format("curl_global_init failed: {}", table.easy_strerror(rc));
    return false;
  }
  return true;
}

}  // namespace

std::expected<const CurlApi*, std::string> load_curl() {
  static std::once_flag once;
  static bool loaded = false;
  // A failed load also uses up the flag: later calls don't try again and return the same reason.
  std::call_once(once, [] { loaded = load(); });
  if (!loaded) return std::unexpected(failure);
  return &table;
}

const CurlApi& curl() { return table; }

}  // namespace tessery::utils
