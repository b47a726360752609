#pragma once

#include "audio/audio_source.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tessery::audio {

inline constexpr std::size_t kAudioHeaderSize = 15;
/// The one text message a socket gets when audio is not streaming.
inline constexpr std::string_view kAudioNotStreaming = R"({"error": "Audio not streaming"})";

/// One binary message of /api/ws/audio: type 2, ms since `connected_at` (u32), duration (u16),
/// sequence (u32), payload length (u32), all little-endian, then the Opus packet.
std::vector<std::byte> audio_message(const OpusPacket& packet,
                                     std::chrono::steady_clock::time_point connected_at,
                                     std::chrono::steady_clock::time_point now);

}  // namespace tessery::audio
