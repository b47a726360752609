#pragma once

#include "hwcodec/shared_bytes.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tessery::hwcodec {

/// Rockchip MJPEG decoder feeding a Rockchip H.264/H.265 encoder through DRM PRIME frames
/// (opaque). One thread at a time.
struct HwTranscoder;

struct HwPacket {
  SharedBytes data;
  int key = 0;  // 1 for a key frame
  std::int64_t pts = 0;
};

// Results: 0 success, -1 failure with the reason in this thread's last error.

/// Non-positive fps, bitrate, gop and thread count take 30, 2000, fps and 1. Null on failure.
HwTranscoder* ffmpeg_hw_mjpeg_h26x_new(const char* decoder_name, const char* encoder_name,
                                       int width, int height, int fps, int bitrate_kbps, int gop,
                                       int thread_count) noexcept;
/// Decodes one JPEG and appends every packet the encoder gives back to `out`; the number of
/// packets appended, or -1.
int ffmpeg_hw_mjpeg_h26x_encode(HwTranscoder* h, const std::uint8_t* data, int length,
                                std::int64_t pts, std::vector<HwPacket>* out) noexcept;
int ffmpeg_hw_mjpeg_h26x_request_keyframe(HwTranscoder* h) noexcept;
/// A value <= 0 keeps the current one; reopens the encoder.
int ffmpeg_hw_mjpeg_h26x_reconfigure(HwTranscoder* h, int bitrate_kbps, int gop) noexcept;
void ffmpeg_hw_mjpeg_h26x_free(HwTranscoder* h) noexcept;

/// This thread's last failure text (empty when none).
const char* ffmpeg_hw_last_error() noexcept;
/// The same, as an owned string with invalid UTF-8 replaced.
std::string hwcodec_last_error();

}  // namespace tessery::hwcodec
