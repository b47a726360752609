#pragma once

// The media stack (FFmpeg's encoders, GStreamer's WebRTC) maps about a hundred shared objects.
// Their code lives in modules loaded when a mode first needs it, so a server that never encodes
// never pays for them at start-up or in resident memory.

#include <expected>
#include <string>
#include <string_view>

namespace tessery::utils {

/// The address of `entry` in the module named `file`, loaded on first use from the running
/// program's directory, else from where the build put the modules. Thread-safe; modules are
/// never unloaded. The error names the module and the loader's reason.
std::expected<void*, std::string> module_entry(std::string_view file, const char* entry);

}  // namespace tessery::utils
