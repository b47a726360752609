#pragma once

#include "error.hpp"
#include "video/codec/codec_types.hpp"
#include "video/codec/encode_step.hpp"
#include "video/codec/registry.hpp"
#include "video/pixel_format.hpp"

#include <cstdint>
#include <optional>

namespace tessery::video::pipeline {

using codec::EncoderBackend;
using codec::EncoderFormat;

enum class BitratePresetKind : std::uint8_t { Speed = 0, Balanced = 1, Quality = 2, Custom = 3 };

struct BitratePreset {
  BitratePresetKind kind = BitratePresetKind::Balanced;
  std::uint32_t custom_kbps = 0;  // used by Custom only
  friend bool operator==(const BitratePreset&, const BitratePreset&) = default;
};

/// What one pipeline is built for; copied by value.
struct SharedVideoPipelineConfig {
  BitratePreset bitrate_preset;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 30;
  EncoderFormat codec = EncoderFormat::H264;
  std::optional<EncoderBackend> encoder_backend;  // none: the registry's best
  PixelFormat input_format = PixelFormat::Mjpeg;
  friend bool operator==(const SharedVideoPipelineConfig&, const SharedVideoPipelineConfig&) = default;
};

struct BitrateAndGop {
  std::uint32_t bitrate_kbps;
  std::uint32_t gop;
};
BitrateAndGop preset_bitrate_and_gop(BitratePreset preset, std::uint32_t fps);

/// The encoder side of a pipeline (owned by its encoder thread).
using EncoderState = codec::FrameEncoderState;

/// Chooses the encoder and the input path for `config` and builds them; nothing survives a
/// failure. Blocks in FFmpeg (and, on the first use of the global registry, in detection).
Result<EncoderState> create_encoder_state(const SharedVideoPipelineConfig& config,
                                          const codec::EncoderRegistry& registry);

}  // namespace tessery::video::pipeline
