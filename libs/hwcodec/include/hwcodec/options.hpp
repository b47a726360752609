#pragma once

#include <string_view>

struct AVCodecContext;

namespace tessery::hwcodec {

// Per-encoder FFmpeg settings for low latency, chosen by the FFmpeg encoder name. All run on an
// allocated, not yet opened context, except set_context_bitrate.

/// Generic context fields: no B-frames, key-frame interval, bitrate, time base 1/1000, threads,
/// colour description and profile.
void set_codec_context(AVCodecContext* ctx, std::string_view name, int bitrate_kbps, int gop,
                       int fps, int thread_count);
/// Low-latency private options; false when FFmpeg refused a required one.
bool set_lantency_free(void* priv_data, std::string_view name);
/// Speed/quality preset for quality level 0 to 3; false when FFmpeg refused it.
bool set_quality(void* priv_data, std::string_view name, int quality);
/// Rate-control mode 1 (constant) or 2 (variable) where the encoder has such an option.
bool set_rate_control(AVCodecContext* ctx, std::string_view name, int rc, int q);
/// NVIDIA GPU choice; a negative index leaves it to the driver.
bool set_gpu(void* priv_data, std::string_view name, int gpu);
/// Bitrate of a running encoder (not reopened); always true.
bool set_context_bitrate(AVCodecContext* ctx, std::string_view name, int bitrate_kbps);

}  // namespace tessery::hwcodec
