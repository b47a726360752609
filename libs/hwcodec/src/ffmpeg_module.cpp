/*
 * Fills the function table once, on the first call, and returns the same static table every time.
 */
#include "ffmpeg_api.hpp"

extern "C" const tessery::hwcodec::FfmpegApi* tessery_ffmpeg_api() noexcept {
  using namespace tessery::hwcodec;
  static const FfmpegApi api = [] {
    FfmpegApi table{};
    ffmpeg::add_logging(table);
    ffmpeg::add_ram_encoder(table);
    ffmpeg::add_hw_transcoder(table);
    return table;
  }();
  return &api;
}
