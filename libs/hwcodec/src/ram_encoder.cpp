#include "hwcodec/ffmpeg_ram_encoder.hpp"

#include "hwcodec/log.hpp"
#include "utils/log.hpp"

#include <charconv>
#include <cstdlib>

namespace tessery::hwcodec {

int parse_nvenc_gpu(const char* value) {
  if (!value || !is_utf8(value)) return -1;
  std::string_view s{value};
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return -1;
  int gpu = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), gpu);
  if (ec != std::errc{} || end != s.data() + s.size()) return -1;
  return gpu;
}

namespace {

void copy_sink(const std::uint8_t* data, int size, std::int64_t pts, int key, void* user) {
  auto* list = static_cast<std::vector<RamPacket>*>(user);
  list->push_back(RamPacket{std::vector<std::uint8_t>(data, data + size), pts, key});
}

void share_sink(AVPacket* packet, const std::uint8_t* data, int size, std::int64_t pts, int key,
                void* user) {
  auto* list = static_cast<std::vector<RamSharedPacket>*>(user);
  // The packet is the owner: the last copy of the handle frees it, on whichever thread.
  std::shared_ptr<const void> owner{
      packet, [](const void* p) {
        ffmpeg_ram_free_packet(const_cast<AVPacket*>(static_cast<const AVPacket*>(p)));
      }};
  list->push_back(RamSharedPacket{
      SharedBytes{std::move(owner), data, static_cast<std::size_t>(size)}, pts, key});
}

}  // namespace

std::unique_ptr<RamEncoder> RamEncoder::create(const RamEncodeParams& params) {
  init_ffmpeg_logging();
  if ((params.width > 0 && params.width % 2 != 0) || (params.height > 0 && params.height % 2 != 0))
    return nullptr;
  int gpu = parse_nvenc_gpu(std::getenv("RUSTDESK_HWCODEC_NVENC_GPU"));
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(params.name) || (params.mc_name && has_nul(*params.mc_name))) return nullptr;
  std::unique_ptr<RamEncoder> encoder{new RamEncoder};
  encoder->params_ = params;
  std::string mc = params.mc_name.value_or("");
  encoder->handle_ = ffmpeg_ram_new(params.name.c_str(), mc.c_str(), params.width, params.height,
                                    params.pixfmt, params.align, params.fps, params.gop, params.rc,
                                    params.quality, params.bitrate_kbps, params.q,
                                    params.thread_count, gpu, encoder->linesize_.data(),
                                    encoder->offset_.data(), &encoder->length_, copy_sink);
  if (!encoder->handle_) return nullptr;
  return encoder;
}

RamEncoder::~RamEncoder() {
  ffmpeg_ram_free(handle_);
  output_list_.clear();
  utils::forward_log("hwcodec::ffmpeg_ram::encode", utils::LogLevel::trace, "Encoder dropped");
}

int RamEncoder::encode(std::span<const std::uint8_t> data, std::int64_t pts_ms) {
  return ffmpeg_ram_encode(handle_, data.data(), static_cast<int>(data.size()), &output_list_,
                           pts_ms);
}

int RamEncoder::encode_shared(std::span<const std::uint8_t> data, std::int64_t pts_ms,
                              std::vector<RamSharedPacket>& out) {
  return encode_packet(handle_, data.data(), static_cast<int>(data.size()), &out, pts_ms,
                       share_sink);
}

int RamEncoder::set_bitrate(int bitrate_kbps) {
  return ffmpeg_ram_set_bitrate(handle_, bitrate_kbps);
}

void RamEncoder::request_keyframe() { ffmpeg_ram_request_keyframe(handle_); }

bool RamEncoder::is_open() const { return ffmpeg_ram_is_open(handle_); }

}  // namespace tessery::hwcodec
