#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessery::fakes {

/// What a driver reports for a FourCC at a size: line length of the first plane and frame bytes
/// (for JPEG the largest frame it will deliver).
struct FakeLayout {
  std::uint32_t bytesperline = 0;
  std::uint32_t sizeimage = 0;
};
FakeLayout layout_for(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height);
bool is_jpeg_fourcc(std::uint32_t fourcc);
bool is_known_fourcc(std::uint32_t fourcc);

/// Colour bars with a white box that moves one step per frame, in any format the fake offers.
/// Raw frames cost one copy of a pre-drawn frame plus the box; JPEG frames are encoded once per
/// box position up front and then only copied.
class TestPicture {
 public:
  TestPicture(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height,
              std::uint32_t bytesperline);
  /// Writes frame `n`; gives its size, 0 when `capacity` is too small.
  std::size_t render(std::uint64_t n, std::byte* dst, std::size_t capacity) const;
  /// Frame `n` with the time `ms` (the low 32 bits, most significant first) written across its
  /// top as a row of black (0) and white (1) blocks, each width/40 pixels square: big enough to
  /// survive compression. YUYV and JPEG; a JPEG frame is encoded here, as a camera would.
  std::size_t render_stamped(std::uint64_t n, std::uint64_t ms, std::byte* dst,
                             std::size_t capacity) const;

 private:
  void paint(std::byte* frame, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
             std::uint32_t y1, int colour) const;
  std::uint32_t box_x(std::uint64_t n) const;

  std::uint32_t fourcc_, width_, height_, stride_;
  std::vector<std::byte> base_;
  std::vector<std::vector<std::byte>> jpegs_;
  std::vector<unsigned char> rgb_;  // JPEG: the first picture, for stamped frames
};

}  // namespace tessery::fakes
