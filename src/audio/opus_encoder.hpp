#pragma once

#include "audio/audio_source.hpp"
#include "error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct OpusEncoder;

namespace tessery::audio {

/// 0 "voice", 1 "balanced", 2 "high".
enum class AudioQuality : std::uint8_t { voice = 0, balanced = 1, high = 2 };

/// The configuration text ("voice", "balanced", "high").
std::string_view quality_name(AudioQuality quality);
/// "Voice", "Balanced", "High".
std::string_view quality_label(AudioQuality quality);
std::uint32_t quality_bitrate(AudioQuality quality);
/// Trimmed and lower-cased first; BadRequest naming the value otherwise.
Result<AudioQuality> parse_audio_quality(std::string_view text);

enum class OpusApplication : std::uint8_t { voip = 0, audio = 1, restricted_low_delay = 2 };

struct OpusConfig {
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t bitrate = 64000;
  OpusApplication application = OpusApplication::audio;
  bool fec = true;
};

/// Bitrate, application and FEC of a quality, at 48 kHz stereo.
OpusConfig opus_config_for(AudioQuality quality);

/// One libopus encoder that numbers its packets. Not thread-safe: one caller at a time.
class OpusEncoder {
 public:
  static Result<OpusEncoder> create(OpusConfig config);
  OpusEncoder(OpusEncoder&&) noexcept;
  OpusEncoder& operator=(OpusEncoder&&) noexcept;
  ~OpusEncoder();

  /// Interleaved samples, a whole number of frames for the channel count.
  Result<OpusPacket> encode(std::span<const std::int16_t> pcm);
  Result<void> set_bitrate(std::uint32_t bitrate);
  const OpusConfig& config() const { return config_; }
  unsigned channels() const { return channels_; }

 private:
  struct Free {
    void operator()(::OpusEncoder* e) const noexcept;
  };
  OpusEncoder(std::unique_ptr<::OpusEncoder, Free> encoder, OpusConfig config);

  std::vector<unsigned char> output_;
  std::unique_ptr<::OpusEncoder, Free> encoder_;
  unsigned channels_;
  OpusConfig config_;
  std::uint64_t frame_count_ = 0;
};

}  // namespace tessery::audio
