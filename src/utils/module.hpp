#pragma once

// The media stack (FFmpeg's encoders, GStreamer's WebRTC) maps about a hundred shared objects.
// Their code lives in modules loaded when a mode first needs it, so a server that never encodes
// never pays for them at start-up or in resident memory. The modules' bytes travel inside the
// program (cmake/TesseryModule.cmake), so that a release is one file and a replaced program never
// meets the modules of another build.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessery::utils {

/// A module's file as the build placed it in the program (written in assembly by
/// cmake/embed_module.cmake: keep the layouts alike).
struct EmbeddedModule {
  const unsigned char* bytes;
  /// How many bytes the program holds.
  std::uint64_t size;
  /// The module file's size and SHA-256 when the build took it.
  std::uint64_t built_size;
  unsigned char sha256[32];
};
static_assert(offsetof(EmbeddedModule, size) == 8 && offsetof(EmbeddedModule, built_size) == 16 &&
              offsetof(EmbeddedModule, sha256) == 24 && sizeof(EmbeddedModule) == 56);

/// The address of `entry` in the module `name` that the program carries as `module` (null where
/// it carries none), loaded from memory on first use. Thread-safe; each module is loaded once and
/// never unloaded. The error names the module and the reason.
std::expected<void*, std::string> module_entry(std::string_view name, const EmbeddedModule* module,
                                               const char* entry);

}  // namespace tessery::utils
