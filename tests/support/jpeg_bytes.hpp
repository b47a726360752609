#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessery::test {

/// `size` bytes (at least 4) that start and end like a complete JPEG, `fill` between.
inline std::vector<std::byte> jpeg_bytes(std::size_t size, std::uint8_t fill = 0x42) {
  std::vector<std::byte> b(size, std::byte{fill});
  b[0] = std::byte{0xFF};
  b[1] = std::byte{0xD8};
  b[size - 2] = std::byte{0xFF};
  b[size - 1] = std::byte{0xD9};
  return b;
}

}  // namespace tessery::test
