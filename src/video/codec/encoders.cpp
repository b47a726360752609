/*
 * Opens FFmpeg encoders by name and runs frames through them, with one template body for H.264,
 * H.265, VP8 and VP9. What differs between the codecs sits in a CodecSpec table picked by the
 * Traits type, plus a few compile-time branches for error texts. create settles the input format,
 * opens the encoder and records its buffer length. encode_raw checks frames against that length
 * before encoding, and encode repackages the result without the packet times.
 */
#include "video/codec/encoders.hpp"

#include "utils/log.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <string>

namespace tessery::video::codec {
namespace {

// Filled by position in the spec functions below, and many neighbours share a type, so a swapped
// field can compile unnoticed. create_failure and bitrate_updated are format strings with one {},
// for the encoder name and the kbps.
struct CodecSpec {
  std::string_view logger;
  std::string_view init_message;
  std::string_view title;            // in "Creating {} encoder"
  std::string_view software_marker;  // empty: the configured input is kept
  std::string_view software_warning;
  std::string_view create_failure;
  int quality;
  int threads;
  bool shares_packets;  // the sharing encode; else the copying one
  bool h265_diagnostics;
  std::string_view bitrate_failure;
  std::string_view bitrate_updated;
  std::string_view keyframe_message;  // empty: requests are ignored
};

// Declared without a body, so a Traits type lacking its own specialization fails to build instead
// of running with defaults. Each table is a function-local static, so the returned reference stays
// valid after the call.
template <class Traits>
const CodecSpec& spec();

template <>
const CodecSpec& spec<detail::H264Traits>() {
  static const CodecSpec s{"tessery::video::codec::h264",
                           "hwcodec logging initialized",
                           "H.264",
                           "",
                           "",
                           "Failed to create encoder: {}",
                           3,
                           4,
                           true,
                           false,
                           "Failed to set bitrate",
                           "Bitrate updated to {} kbps",
                           "H264 keyframe requested"};
  return s;
}
// The one table with h265_diagnostics set, which turns on the sampled frame logs, the empty-output
// warning and the keyframe preview in encode_raw.
template <>
const CodecSpec& spec<detail::H265Traits>() {
  static const CodecSpec s{
      "tessery::video::codec::h265",
      "hwcodec logging initialized for H265",
      "H.265",
      "libx265",
      "Using software H.265 encoder (libx265) - high CPU usage expected. Hardware encoder is "
      "recommended for better performance.",
      "Failed to create H.265 encoder: {}",
      0,
      1,
      true,
      true,
      "Failed to set H.265 bitrate",
      "H.265 bitrate updated to {} kbps",
      "H265 keyframe requested"};
  return s;
}
template <>
const CodecSpec& spec<detail::VP8Traits>() {
  static const CodecSpec s{
      "tessery::video::codec::vp8",
      "hwcodec logging initialized for VP8",
      "VP8",
      "libvpx",
      "Using software VP8 encoder (libvpx) - high CPU usage expected. Hardware encoder is "
      "recommended for better performance.",
      "Failed to create VP8 encoder: {}",
      0,
      1,
      false,
      false,
      "Failed to set VP8 bitrate",
      "VP8 bitrate updated to {} kbps",
      ""};
  return s;
}
// The marker is matched as a substring, so libvpx also covers the name libvpx-vp9.
template <>
const CodecSpec& spec<detail::VP9Traits>() {
  static const CodecSpec s{
      "tessery::video::codec::vp9",
      "hwcodec logging initialized for VP9",
      "VP9",
      "libvpx",
      "Using software VP9 encoder (libvpx-vp9) - high CPU usage expected. Hardware encoder is "
      "recommended for better performance.",
      "Failed to create VP9 encoder: {}",
      0,
      1,
      false,
      false,
      "Failed to set VP9 bitrate",
      "VP9 bitrate updated to {} kbps",
      ""};
  return s;
}

// A static in a function template exists once per instantiation, so each codec logs its init
// message once.
template <class Traits>
std::once_flag& init_flag() {
  static std::once_flag flag;
  return flag;
}

// The table serves only when the name lookup returns a negative value. It is indexed by the
// enumerator's number, so its order has to follow the enum, and & 7 keeps the index within its
// eight entries.
int pixfmt_of(H26xInputFormat f) {
  static constexpr AVPixelFormat kFallback[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12,
                                                AV_PIX_FMT_NV21,    AV_PIX_FMT_NV16,
                                                AV_PIX_FMT_NV24,    AV_PIX_FMT_YUYV422,
                                                AV_PIX_FMT_RGB24,   AV_PIX_FMT_BGR24};
  int fmt = hwcodec::pixfmt_by_name(std::string{ffmpeg_name(f)}.c_str());
  return fmt < 0 ? kFallback[static_cast<int>(f) & 7] : fmt;
}

int pixfmt_of(VpxInputFormat f) {
  int fmt = hwcodec::pixfmt_by_name(std::string{ffmpeg_name(f)}.c_str());
  if (fmt >= 0) return fmt;
  return f == VpxInputFormat::Yuv420p ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
}

// VP8 and VP9 are fed two layouts only: whatever is not Yuv420p becomes Nv12.
VpxInputFormat normalized(VpxInputFormat f) {
  return f == VpxInputFormat::Yuv420p ? f : VpxInputFormat::Nv12;
}
H26xInputFormat normalized(H26xInputFormat f) { return f; }

// The unnamed second parameter only selects the overload: create passes Kind{}, so one call serves
// both enum families.
H26xEncoderType kind_of(EncoderBackend b, H26xEncoderType) { return h26x_encoder_type(b); }
VpxEncoderType kind_of(EncoderBackend b, VpxEncoderType) { return vpx_encoder_type(b); }

std::string hex_preview(std::span<const std::uint8_t> bytes) {
  // first(n) is undefined for n above the size, hence the min. The bytes 00 00 01 print as [00,
  // 00, 01].
  return fmt::format("[{:02x}]", fmt::join(bytes.first(std::min<std::size_t>(bytes.size(), 32)), ", "));
}

}  // namespace

template <class Traits>
Result<std::unique_ptr<FfmpegVideoEncoder<Traits>>> FfmpegVideoEncoder<Traits>::create(
    const Config& config, std::string_view codec_name) {
  const CodecSpec& s = spec<Traits>();
  auto log = utils::get_logger(s.logger);
  std::call_once(init_flag<Traits>(), [&] { log->debug("{}", s.init_message); });
  // Copied because the input format may change below; config() later returns this adjusted copy.
  Config used = config;
  used.input_format = normalized(config.input_format);
  // The emptiness test is needed because find returns 0 for an empty marker, which would match
  // every name.
  if (!s.software_marker.empty() && codec_name.find(s.software_marker) != std::string_view::npos) {
    log->warn("{}", s.software_warning);
    // Must precede pixfmt_of, so the encoder opens with the same format that config_ records. An
    // Nv12 request for libx265 thus opens as Yuv420p.
    used.input_format = decltype(used.input_format)::Yuv420p;
  }
  int pixfmt = pixfmt_of(used.input_format);
  log->info("Creating {} encoder: {} at {}x{} @ {} kbps (input: {})", s.title, codec_name,
            used.width, used.height, used.bitrate_kbps, enumerator_name(used.input_format));
  hwcodec::RamEncodeParams params;
  params.name = std::string{codec_name};
  params.width = used.width;
  params.height = used.height;
  params.pixfmt = pixfmt;
  params.align = 1;
  params.fps = static_cast<int>(used.fps);
  params.gop = static_cast<int>(used.gop_size);
  params.rc = 1;
  params.quality = s.quality;
  params.bitrate_kbps = static_cast<int>(used.bitrate_kbps);
  params.q = 23;
  params.thread_count = s.threads;
  auto ram = hwcodec::RamEncoder::create(params);
  if (!ram) {
    // The format string is table data, so fmt::runtime is needed, and a bad placeholder shows up
    // as an exception at run time, not as a build error.
    auto text = fmt::format(fmt::runtime(s.create_failure), codec_name);
    // Without FFmpeg no encoder opens: the loader's reason is the one that helps.
    if (auto module = hwcodec::ffmpeg_module_error()) text += fmt::format(": {}", *module);
    return fail(AppError::video(std::move(text)));
  }

  // The constructor is private, and std::make_unique cannot reach it.
  std::unique_ptr<FfmpegVideoEncoder> e{new FfmpegVideoEncoder};
  e->encoder_ = std::move(ram);
  e->codec_name_ = std::string{codec_name};
  e->config_ = used;
  e->buffer_length_ = e->encoder_->length();
  e->encoder_type_ = kind_of(backend_from_codec_name(codec_name), Kind{});
  if (std::is_same_v<Traits, detail::H264Traits>)
    log->info("H.264 encoder created: {} (type: {}, buffer_length: {}, input_format: {})",
              codec_name, display_name(e->encoder_type_), e->buffer_length_,
              enumerator_name(config.input_format));
  else
    log->info("{} encoder created: {} (type: {}, buffer_length: {})", s.title, codec_name,
              display_name(e->encoder_type_), e->buffer_length_);
  return e;
}

template <class Traits>
Result<std::vector<RawPacket>> FfmpegVideoEncoder<Traits>::encode_raw(
    std::span<const std::uint8_t> data, std::int64_t pts_ms) {
  const CodecSpec& s = spec<Traits>();
  // max keeps a negative length from turning into a huge size_t that would refuse every frame.
  // With a length of 460800, 460799 bytes fail and 460800 pass. A refused frame does not advance
  // frame_counter_.
  if (data.size() < static_cast<std::size_t>(std::max(buffer_length_, 0)))
    return fail(AppError::video(fmt::format("Frame data too small: {} < {}", data.size(), buffer_length_)));
  auto log = utils::get_logger(s.logger);
  // Read before the increment, so calls 1, 31 and 61 are sampled, while the messages print the
  // counter after it.
  bool sample = frame_counter_ % 30 == 0;
  ++frame_counter_;
  if (s.h265_diagnostics && sample)
    log->debug("[H265] Encoding frame #{}: input_size={}, pts_ms={}, codec={}", frame_counter_,
               data.size(), pts_ms, codec_name_);

  std::vector<RawPacket> packets;
  int ret;
  if (s.shares_packets) {
    ret = encoder_->encode_shared(data, pts_ms, packets);
  } else {
    // Cleared before the call so packets of an earlier frame cannot be returned again, and after
    // it to drop the moved-from entries.
    encoder_->output_list().clear();
    ret = encoder_->encode(data, pts_ms);
    if (ret == 0 || ret == hwcodec::kTryAgain)
      for (auto& p : encoder_->output_list())
        packets.push_back(RawPacket{SharedBytes::from_vector(std::move(p.data)), p.pts, p.key});
    encoder_->output_list().clear();
  }
  // kTryAgain counts as success: the caller gets whatever packets there are, possibly none.
  if (ret != 0 && ret != hwcodec::kTryAgain) {
    packets.clear();
    if constexpr (std::is_same_v<Traits, detail::H264Traits>) {
      log->error("Encode failed: {}", ret);
      return fail(AppError::video(fmt::format("Encode failed: {}", ret)));
    } else if constexpr (std::is_same_v<Traits, detail::H265Traits>) {
      // The frame number goes to the log but not into the returned text, so repeats of one failure
      // keep the same encode_error_throttle_key.
      log->error("[H265] Encode failed at frame #{}: {}", frame_counter_, ret);
      return fail(AppError::video(fmt::format("H.265 encode failed: {}", ret)));
    } else {
      auto text = fmt::format("{} encode failed: {}", s.title, ret);
      log->error("{}", text);
      return fail(AppError::video(text));
    }
  }
  if (s.h265_diagnostics) {
    if (packets.empty()) {
      log->warn("[H265] Encoder returned empty frame list for frame #{}", frame_counter_);
    } else {
      std::size_t total = 0;
      bool key = false;
      for (auto& p : packets) {
        total += p.data.size();
        key = key || p.key == 1;
      }
      if (key || sample)
        log->debug("[H265] Encoded frame #{}: output_size={}, keyframe={}, frame_count={}",
                   frame_counter_, total, key, packets.size());
      if (key && !packets.front().data.empty())
        log->debug("[H265] Keyframe data preview: {}", hex_preview(packets.front().data.span()));
    }
  }
  return packets;
}

template <class Traits>
Result<std::vector<EncodedPacket>> FfmpegVideoEncoder<Traits>::encode(
    std::span<const std::uint8_t> data, std::int64_t pts_ms) {
  auto raw = encode_raw(data, pts_ms);
  if (!raw) return fail(std::move(raw.error()));
  std::vector<EncodedPacket> out;
  out.reserve(raw->size());
  // The packet's own time is dropped here; encode_pipeline_frame stamps packets with the input
  // frame's time instead.
  for (auto& p : *raw) out.push_back(EncodedPacket{std::move(p.data), p.key});
  return out;
}

template <class Traits>
Result<void> FfmpegVideoEncoder<Traits>::set_bitrate(std::uint32_t bitrate_kbps) {
  const CodecSpec& s = spec<Traits>();
  if (encoder_->set_bitrate(static_cast<int>(bitrate_kbps)) != 0)
    return fail(AppError::video(std::string{s.bitrate_failure}));
  // Changed only once the encoder has accepted the rate, so config() keeps the old value on
  // failure.
  config_.bitrate_kbps = bitrate_kbps;
  utils::get_logger(s.logger)->debug(fmt::runtime(s.bitrate_updated), bitrate_kbps);
  return {};
}

template <class Traits>
void FfmpegVideoEncoder<Traits>::request_keyframe() {
  const CodecSpec& s = spec<Traits>();
  if (s.keyframe_message.empty()) return;
  encoder_->request_keyframe();
  utils::get_logger(s.logger)->debug("{}", s.keyframe_message);
}

// The member bodies are defined in this file, so a new codec needs its instantiation here, a spec
// table above, and its traits struct and extern line in encoders.hpp.
template class FfmpegVideoEncoder<detail::H264Traits>;
template class FfmpegVideoEncoder<detail::H265Traits>;
template class FfmpegVideoEncoder<detail::VP8Traits>;
template class FfmpegVideoEncoder<detail::VP9Traits>;

}  // namespace tessery::video::codec
