// The binary HID messages of the HID WebSocket and the WebRTC data channel.
#include "hid/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = tessery::hid::parse_datachannel_hid(std::span(data, size));
  if (!message) return 0;
  // An accepted message holds only values its handlers can take.
  if (const auto* mouse = std::get_if<tessery::hid::MouseEvent>(&*message)) {
    if (mouse->type == tessery::hid::MouseEventType::move_abs &&
        (mouse->x < 0 || mouse->x > 32767 || mouse->y < 0 || mouse->y > 32767))
      std::abort();
  }
  return 0;
}
