#include "audio/opus_encoder.hpp"

#include "utils/log.hpp"

#include <opus/opus.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tessery::audio {
namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::audio::encoder");
  return *logger;
}

constexpr std::size_t kMaxPacket = 4000;

int application_code(OpusApplication a) {
  switch (a) {
    case OpusApplication::voip:
      return OPUS_APPLICATION_VOIP;
    case OpusApplication::audio:
      return OPUS_APPLICATION_AUDIO;
    case OpusApplication::restricted_low_delay:
      return OPUS_APPLICATION_RESTRICTED_LOWDELAY;
  }
  return OPUS_APPLICATION_AUDIO;
}

std::string opus_error(int code) { return fmt::format("{} ({})", opus_strerror(code), code); }

}  // namespace

std::string_view quality_name(AudioQuality quality) {
  switch (quality) {
    case AudioQuality::voice:
      return "voice";
    case AudioQuality::balanced:
      return "balanced";
    case AudioQuality::high:
      return "high";
  }
  return "balanced";
}

std::string_view quality_label(AudioQuality quality) {
  switch (quality) {
    case AudioQuality::voice:
      return "Voice";
    case AudioQuality::balanced:
      return "Balanced";
    case AudioQuality::high:
      return "High";
  }
  return "Balanced";
}

std::uint32_t quality_bitrate(AudioQuality quality) {
  switch (quality) {
    case AudioQuality::voice:
      return 32000;
    case AudioQuality::balanced:
      return 64000;
    case AudioQuality::high:
      return 128000;
  }
  return 64000;
}

Result<AudioQuality> parse_audio_quality(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\n\r\f\v");
  auto trimmed = begin == std::string_view::npos
                     ? std::string_view{}
                     : text.substr(begin, text.find_last_not_of(" \t\n\r\f\v") - begin + 1);
  std::string lower{trimmed};
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto q : {AudioQuality::voice, AudioQuality::balanced, AudioQuality::high})
    if (lower == quality_name(q)) return q;
  return fail(AppError::bad_request(
      fmt::format("invalid audio quality {} (expected voice, balanced, or high)", trimmed)));
}

OpusConfig opus_config_for(AudioQuality quality) {
  return OpusConfig{
      .sample_rate = 48000,
      .channels = 2,
      .bitrate = quality_bitrate(quality),
      .application =
          quality == AudioQuality::voice ? OpusApplication::voip : OpusApplication::audio,
      .fec = true,
  };
}

void OpusEncoder::Free::operator()(::OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }

OpusEncoder::OpusEncoder(std::unique_ptr<::OpusEncoder, Free> encoder, OpusConfig config)
    : output_(kMaxPacket, 0),
      encoder_(std::move(encoder)),
      channels_(config.channels == 1 ? 1 : 2),
      config_(config) {}

OpusEncoder::OpusEncoder(OpusEncoder&&) noexcept = default;
OpusEncoder& OpusEncoder::operator=(OpusEncoder&&) noexcept = default;
OpusEncoder::~OpusEncoder() = default;

Result<OpusEncoder> OpusEncoder::create(OpusConfig config) {
  auto rate = config.sample_rate;
  if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000) rate = 48000;
  int channels = config.channels == 1 ? 1 : 2;
  int error = OPUS_OK;
  std::unique_ptr<::OpusEncoder, Free> encoder{opus_encoder_create(
      static_cast<opus_int32>(rate), channels, application_code(config.application), &error)};
  if (error != OPUS_OK || !encoder)
    return fail(
        AppError::audio(fmt::format("Failed to create Opus encoder: {}", opus_error(error))));
  int r =
      opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(config.bitrate)));
  if (r != OPUS_OK)
    return fail(AppError::audio(fmt::format("Failed to set bitrate: {}", opus_error(r))));
  if (config.fec) {
    r = opus_encoder_ctl(encoder.get(), OPUS_SET_INBAND_FEC(1));
    if (r != OPUS_OK)
      return fail(AppError::audio(fmt::format("Failed to enable FEC: {}", opus_error(r))));
  }
  // Kept as the encoder runs, so packet durations use the rate and channels it really has.
  config.sample_rate = rate;
  config.channels = static_cast<std::uint32_t>(channels);
  log().debug("Opus encoder created: {}Hz {}ch {}bps", config.sample_rate, config.channels,
              config.bitrate);
  return OpusEncoder{std::move(encoder), config};
}

Result<OpusPacket> OpusEncoder::encode(std::span<const std::int16_t> pcm) {
  auto frame_size = static_cast<int>(pcm.size() / channels_);
  auto n = opus_encode(encoder_.get(), pcm.data(), frame_size, output_.data(),
                       static_cast<opus_int32>(output_.size()));
  if (n < 0) return fail(AppError::audio(fmt::format("Opus encode failed: {}", opus_error(n))));
  OpusPacket packet;
  packet.data.assign(output_.begin(), output_.begin() + n);
  packet.sequence = frame_count_++;
  // The effective channel count and the encoder's own rate: neither can be zero.
  auto rate = config_.sample_rate == 0 ? 48000u : config_.sample_rate;
  packet.duration_ms = static_cast<std::uint32_t>(pcm.size() / channels_ * 1000 / rate);
  return packet;
}

Result<void> OpusEncoder::set_bitrate(std::uint32_t bitrate) {
  int r = opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate)));
  if (r != OPUS_OK)
    return fail(AppError::audio(fmt::format("Failed to set bitrate: {}", opus_error(r))));
  config_.bitrate = bitrate;
  return {};
}

}  // namespace tessery::audio
