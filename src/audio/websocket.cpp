#include "audio/websocket.hpp"

#include <cstring>

namespace tessery::audio {
namespace {
template <class T>
std::byte* put_le(std::byte* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    *out++ = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  return out;
}
}  // namespace

std::vector<std::byte> audio_message(const OpusPacket& packet,
                                     std::chrono::steady_clock::time_point connected_at,
                                     std::chrono::steady_clock::time_point now) {
  auto elapsed =
      now < connected_at
          ? 0
          : std::chrono::duration_cast<std::chrono::milliseconds>(now - connected_at).count();
  std::vector<std::byte> message(kAudioHeaderSize + packet.data.size());
  auto* p = message.data();
  *p++ = std::byte{2};
  p = put_le(p, static_cast<std::uint32_t>(elapsed));
  p = put_le(p, static_cast<std::uint16_t>(packet.duration_ms));
  p = put_le(p, static_cast<std::uint32_t>(packet.sequence));
  p = put_le(p, static_cast<std::uint32_t>(packet.data.size()));
  if (!packet.data.empty()) std::memcpy(p, packet.data.data(), packet.data.size());
  return message;
}

}  // namespace tessery::audio
