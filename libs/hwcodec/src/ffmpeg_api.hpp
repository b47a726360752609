#pragma once

// The calls into FFmpeg live in the module tessery-ffmpeg.so, which the program carries
// (libavcodec alone maps dozens of shared objects); the rest of the codec layer reaches them only
// through this table.

#include "hwcodec/ffmpeg_ram_encoder.hpp"
#include "hwcodec/hw_transcoder.hpp"

#include <expected>
#include <string>

namespace tessery::hwcodec {

struct FfmpegApi {
  /// Sets FFmpeg's log level and routes its log into ours.
  void (*init_logging)(int av_log_level);
  /// av_get_pix_fmt: -1 for an unknown name.
  int (*pixfmt_by_name)(const char* name);

  decltype(&ffmpeg_ram_new) ram_new;
  decltype(&ffmpeg_ram_frame_layout) ram_frame_layout;
  decltype(&ffmpeg_ram_encode) ram_encode;
  decltype(&encode_packet) ram_encode_packet;
  decltype(&ffmpeg_ram_set_bitrate) ram_set_bitrate;
  decltype(&ffmpeg_ram_request_keyframe) ram_request_keyframe;
  decltype(&ffmpeg_ram_is_open) ram_is_open;
  decltype(&ffmpeg_ram_free_packet) ram_free_packet;
  decltype(&ffmpeg_ram_free) ram_free;

  decltype(&ffmpeg_hw_mjpeg_h26x_new) hw_new;
  decltype(&ffmpeg_hw_mjpeg_h26x_encode) hw_encode;
  decltype(&ffmpeg_hw_mjpeg_h26x_request_keyframe) hw_request_keyframe;
  decltype(&ffmpeg_hw_mjpeg_h26x_reconfigure) hw_reconfigure;
  decltype(&ffmpeg_hw_mjpeg_h26x_free) hw_free;
};

inline constexpr const char* kFfmpegModule = "tessery-ffmpeg.so";
inline constexpr const char* kFfmpegEntry = "tessery_ffmpeg_api";

/// The module's table, loaded (and FFmpeg's logging set up) by the first caller; the error, the
/// same for every later caller, names the module and the loader's reason.
const std::expected<const FfmpegApi*, std::string>& ffmpeg_api();

/// Stores `text` as this thread's transcoder error and logs it (tag FFMPEG_HW).
void set_hw_last_error(std::string text);

// Each module source fills in its part of the table.
namespace ffmpeg {
void add_logging(FfmpegApi& api);
void add_ram_encoder(FfmpegApi& api);
void add_hw_transcoder(FfmpegApi& api);
}  // namespace ffmpeg

}  // namespace tessery::hwcodec

/// The module's entry (a test program may link the module's sources and so define it).
extern "C" const tessery::hwcodec::FfmpegApi* tessery_ffmpeg_api() noexcept;
