#pragma once

#include "hwcodec/shared_bytes.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct AVPacket;

namespace tessery::hwcodec {

/// One FFmpeg encoder over raw frames held in memory (opaque).
struct FFmpegRamEncoder;

/// Copying sink: the bytes are valid only during the call.
using RamFrameSink = void (*)(const std::uint8_t* data, int size, std::int64_t pts, int key,
                              void* user);
/// Sharing sink: takes ownership of `packet` (release with ffmpeg_ram_free_packet).
using RamPacketSink = void (*)(AVPacket* packet, const std::uint8_t* data, int size,
                               std::int64_t pts, int key, void* user);

inline constexpr int kTryAgain = -11;  // AVERROR(EAGAIN) on Linux

// Flat interface; none of these throws. FFmpeg is loaded by the first call that needs it; when it
// cannot be, creation and layout fail with the loader's reason logged.

/// FFmpeg's number for the pixel format `name`; -1 when unknown or FFmpeg cannot be loaded.
int pixfmt_by_name(const char* name) noexcept;
/// Loads the FFmpeg module now (once per process; later calls only report); false when it
/// cannot be loaded. WebRTC loads it before GStreamer starts, so that the two library trees are
/// never being loaded at the same time on two threads, which can deadlock.
bool load_ffmpeg_module() noexcept;
/// Why FFmpeg cannot be used (loading it first if no call has); nothing once it is loaded.
std::optional<std::string> ffmpeg_module_error();

FFmpegRamEncoder* ffmpeg_ram_new(const char* name, const char* mc_name, int width, int height,
                                 int pixfmt, int align, int fps, int gop, int rc, int quality,
                                 int bitrate_kbps, int q, int thread_count, int gpu, int* linesize,
                                 int* offset, int* length, RamFrameSink sink) noexcept;
/// Line sizes, plane offsets and total length of one tightly packed frame; 0 or negative.
int ffmpeg_ram_frame_layout(int pixfmt, int width, int height, int align, int* linesize,
                            int* offset, int* length) noexcept;
/// 0: packets delivered to the frame sink; -11: none came out; other negative: failure.
int ffmpeg_ram_encode(FFmpegRamEncoder* e, const std::uint8_t* data, int length, void* user,
                      std::int64_t pts_ms) noexcept;
/// As ffmpeg_ram_encode, with every packet handed to `sink` without a copy.
int encode_packet(FFmpegRamEncoder* e, const std::uint8_t* data, int length, void* user,
                  std::int64_t pts_ms, RamPacketSink sink) noexcept;
int ffmpeg_ram_set_bitrate(FFmpegRamEncoder* e, int bitrate_kbps) noexcept;
void ffmpeg_ram_request_keyframe(FFmpegRamEncoder* e) noexcept;
/// False once a bitrate change could neither reopen the encoder nor restore it: every later
/// encode fails.
bool ffmpeg_ram_is_open(const FFmpegRamEncoder* e) noexcept;
void ffmpeg_ram_free_packet(AVPacket* packet) noexcept;
void ffmpeg_ram_free(FFmpegRamEncoder* e) noexcept;

/// Creation parameters of an encoder.
struct RamEncodeParams {
  std::string name;
  std::optional<std::string> mc_name;
  int width = 0;
  int height = 0;
  int pixfmt = 0;
  int align = 1;
  int fps = 30;
  int gop = 30;
  int rc = 1;
  int quality = 0;
  int bitrate_kbps = 2000;
  int q = 23;
  int thread_count = 1;
};

struct RamPacket {
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;
  int key = 0;
};

struct RamSharedPacket {
  SharedBytes data;  // owned by the FFmpeg packet, not copied
  std::int64_t pts = 0;
  int key = 0;
};

/// RUSTDESK_HWCODEC_NVENC_GPU's value as a GPU index; -1 for unset or anything but an integer.
int parse_nvenc_gpu(const char* value);

/// Owns one FFmpegRamEncoder. One thread at a time; packets may outlive it.
class RamEncoder {
 public:
  /// Null on failure (odd size, NUL in a name, FFmpeg refused or could not be loaded; the reason
  /// is logged).
  static std::unique_ptr<RamEncoder> create(const RamEncodeParams& params);
  ~RamEncoder();
  RamEncoder(const RamEncoder&) = delete;
  RamEncoder& operator=(const RamEncoder&) = delete;

  /// Copying encode into output_list(), which the caller empties first.
  int encode(std::span<const std::uint8_t> data, std::int64_t pts_ms);
  /// Sharing encode: appends to `out`.
  int encode_shared(std::span<const std::uint8_t> data, std::int64_t pts_ms,
                    std::vector<RamSharedPacket>& out);
  int set_bitrate(int bitrate_kbps);
  void request_keyframe();
  /// See ffmpeg_ram_is_open.
  bool is_open() const;

  std::vector<RamPacket>& output_list() { return output_list_; }
  const RamEncodeParams& params() const { return params_; }
  const std::array<int, 8>& linesize() const { return linesize_; }
  const std::array<int, 8>& offset() const { return offset_; }
  int length() const { return length_; }

 private:
  RamEncoder() = default;

  RamEncodeParams params_;
  std::array<int, 8> linesize_{};
  std::array<int, 8> offset_{};
  int length_ = 0;
  FFmpegRamEncoder* handle_ = nullptr;
  std::vector<RamPacket> output_list_;
};

}  // namespace tessery::hwcodec
