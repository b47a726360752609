#include "ffmpeg_api.hpp"

#include "hwcodec/log.hpp"
#include "utils/log.hpp"
#include "utils/module.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

// Defined only where a program links the module's sources itself (the codec layer's own tests);
// the server finds it in the module it carries.
extern "C" const tessery::hwcodec::FfmpegApi* tessery_ffmpeg_api() noexcept __attribute__((weak));
// The module's bytes, in a program that carries it (cmake/TesseryModule.cmake).
extern "C" const tessery::utils::EmbeddedModule tessery_ffmpeg_embedded __attribute__((weak));

namespace tessery::hwcodec {
namespace {

using Entry = const FfmpegApi* (*)() noexcept;

std::expected<const FfmpegApi*, std::string> load() {
  Entry entry = &tessery_ffmpeg_api;
  if (entry == nullptr) {
    auto address = utils::module_entry(kFfmpegModule, &tessery_ffmpeg_embedded, kFfmpegEntry);
    if (!address) {
      // Said once, under the program's own target: the codec layer's records are filtered out
      // by default, and without this line a board would only tell that an encoder failed.
      utils::get_logger("tessery::hwcodec::ffmpeg_api")
          ->warn("Video encoding is unavailable: {}", address.error());
      return std::unexpected(address.error());
    }
    entry = reinterpret_cast<Entry>(*address);
  }
  const FfmpegApi* api = entry();
  const char* env = std::getenv("ONDREL_FFMPEG_LOG");
  std::optional<std::string_view> value;
  if (env && is_utf8(env)) value = env;
  api->init_logging(parse_ffmpeg_log_level(value));
  return api;
}

thread_local std::string t_last_error;

// The table of a module that loaded, else the failure recorded as this thread's transcoder
// error: the transcoder's callers read its reasons there.
const FfmpegApi* hw_api() {
  const auto& api = ffmpeg_api();
  if (!api) set_hw_last_error(api.error());
  return api.value_or(nullptr);
}

const FfmpegApi* ram_api() {
  const auto& api = ffmpeg_api();
  if (!api) codec_log(kLogError, "FFMPEG_RAM_ENC", api.error());
  return api.value_or(nullptr);
}

}  // namespace

const std::expected<const FfmpegApi*, std::string>& ffmpeg_api() {
  // Never destroyed: a packet held by a static object may be freed through it at exit.
  static const auto* api = new std::expected<const FfmpegApi*, std::string>(load());
  return *api;
}

void set_hw_last_error(std::string text) {
  codec_log(kLogError, "FFMPEG_HW", text);
  t_last_error = std::move(text);
}

const char* ffmpeg_hw_last_error() noexcept { return t_last_error.c_str(); }

std::string hwcodec_last_error() {
  std::string text = ffmpeg_hw_last_error();
  if (is_utf8(text)) return text;
  std::string clean;
  for (unsigned char c : text)
    clean += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xef\xbf\xbd";
  return clean;
}

bool load_ffmpeg_module() noexcept { return ffmpeg_api().has_value(); }

std::optional<std::string> ffmpeg_module_error() {
  const auto& api = ffmpeg_api();
  if (api) return std::nullopt;
  return api.error();
}

int pixfmt_by_name(const char* name) noexcept {
  const auto& api = ffmpeg_api();
  return api ? (*api)->pixfmt_by_name(name) : -1;
}

// A handle exists only once the module has loaded: the calls on one need no check.

FFmpegRamEncoder* ffmpeg_ram_new(const char* name, const char* mc_name, int width, int height,
                                 int pixfmt, int align, int fps, int gop, int rc, int quality,
                                 int bitrate_kbps, int q, int thread_count, int gpu, int* linesize,
                                 int* offset, int* length, RamFrameSink sink) noexcept {
  const FfmpegApi* api = ram_api();
  if (!api) return nullptr;
  return api->ram_new(name, mc_name, width, height, pixfmt, align, fps, gop, rc, quality,
                      bitrate_kbps, q, thread_count, gpu, linesize, offset, length, sink);
}

int ffmpeg_ram_frame_layout(int pixfmt, int width, int height, int align, int* linesize,
                            int* offset, int* length) noexcept {
  const FfmpegApi* api = ram_api();
  if (!api) return -1;
  return api->ram_frame_layout(pixfmt, width, height, align, linesize, offset, length);
}

int ffmpeg_ram_encode(FFmpegRamEncoder* e, const std::uint8_t* data, int length, void* user,
                      std::int64_t pts_ms) noexcept {
  if (!e) return -1;
  return (*ffmpeg_api())->ram_encode(e, data, length, user, pts_ms);
}

int encode_packet(FFmpegRamEncoder* e, const std::uint8_t* data, int length, void* user,
                  std::int64_t pts_ms, RamPacketSink sink) noexcept {
  if (!e) return -1;
  return (*ffmpeg_api())->ram_encode_packet(e, data, length, user, pts_ms, sink);
}

int ffmpeg_ram_set_bitrate(FFmpegRamEncoder* e, int bitrate_kbps) noexcept {
  if (!e) return -1;
  return (*ffmpeg_api())->ram_set_bitrate(e, bitrate_kbps);
}

void ffmpeg_ram_request_keyframe(FFmpegRamEncoder* e) noexcept {
  if (e) (*ffmpeg_api())->ram_request_keyframe(e);
}

bool ffmpeg_ram_is_open(const FFmpegRamEncoder* e) noexcept {
  return e && (*ffmpeg_api())->ram_is_open(e);
}

void ffmpeg_ram_free_packet(AVPacket* packet) noexcept {
  if (packet) (*ffmpeg_api())->ram_free_packet(packet);
}

void ffmpeg_ram_free(FFmpegRamEncoder* e) noexcept {
  if (e) (*ffmpeg_api())->ram_free(e);
}

HwTranscoder* ffmpeg_hw_mjpeg_h26x_new(const char* decoder_name, const char* encoder_name,
                                       int width, int height, int fps, int bitrate_kbps, int gop,
                                       int thread_count) noexcept {
  const FfmpegApi* api = hw_api();
  if (!api) return nullptr;
  return api->hw_new(decoder_name, encoder_name, width, height, fps, bitrate_kbps, gop,
                     thread_count);
}

int ffmpeg_hw_mjpeg_h26x_encode(HwTranscoder* h, const std::uint8_t* data, int length,
                                std::int64_t pts, std::vector<HwPacket>* out) noexcept {
  const FfmpegApi* api = hw_api();
  return api ? api->hw_encode(h, data, length, pts, out) : -1;
}

int ffmpeg_hw_mjpeg_h26x_request_keyframe(HwTranscoder* h) noexcept {
  const FfmpegApi* api = hw_api();
  return api ? api->hw_request_keyframe(h) : -1;
}

int ffmpeg_hw_mjpeg_h26x_reconfigure(HwTranscoder* h, int bitrate_kbps, int gop) noexcept {
  const FfmpegApi* api = hw_api();
  return api ? api->hw_reconfigure(h, bitrate_kbps, gop) : -1;
}

void ffmpeg_hw_mjpeg_h26x_free(HwTranscoder* h) noexcept {
  if (h) (*ffmpeg_api())->hw_free(h);
}

}  // namespace tessery::hwcodec
