#pragma once

#include <cstdint>
#include <string>

namespace tessery::video {

/// A frame size in pixels.
struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

/// "Resolution { width: W, height: H }", the form log texts use.
std::string debug_string(const Resolution& r);

}  // namespace tessery::video
