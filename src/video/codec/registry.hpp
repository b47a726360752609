#pragma once

#include "hwcodec/detect.hpp"
#include "video/codec/codec_types.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessery::video::codec {

/// One encoder that works on this machine.
struct AvailableEncoder {
  std::string name;  // FFmpeg encoder name
  EncoderFormat format;
  EncoderBackend backend;
  std::int32_t priority;  // lower is preferred
  bool is_hardware;
  friend bool operator==(const AvailableEncoder&, const AvailableEncoder&) = default;
};

/// The encoders of each format, best first; every format has exactly one software entry.
/// Immutable once built, so readers on any thread need no lock.
class EncoderRegistry {
public:
  using Detector = std::function<std::vector<hwcodec::EncoderCandidate>()>;

  /// The process-wide registry; the first call runs the detection (at most `kDetectTimeout` on
  /// its own thread "ffmpeg-encoder-detect") and other callers wait for it. Blocks: never call
  /// the first time from an io_context thread.
  static const EncoderRegistry& global();

  /// A registry built from `detector`, run on its own thread with `timeout`.
  static EncoderRegistry detect(Detector detector, std::chrono::milliseconds timeout);

  static constexpr std::chrono::milliseconds kDetectTimeout{5000};

  const std::vector<AvailableEncoder>& encoders_for_format(EncoderFormat format) const;
  std::optional<AvailableEncoder> best_encoder(EncoderFormat format, bool hardware_only) const;
  std::optional<AvailableEncoder> encoder_for_backend(EncoderFormat format,
                                                      EncoderBackend backend) const;
  bool is_format_available(EncoderFormat format) const;
  std::vector<EncoderFormat> formats_for_backend(EncoderBackend backend) const;
  /// Each backend once, Software last.
  std::vector<EncoderBackend> available_backends() const;

private:
  void detect_encoders(const Detector& detector, std::chrono::milliseconds timeout);

  std::map<EncoderFormat, std::vector<AvailableEncoder>> encoders_;
};

}  // namespace tessery::video::codec
