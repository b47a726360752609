/*
 * Turns a pipeline configuration into a ready encoder together with whatever a frame must pass
 * through before it. The work runs in one direction: a backend lookup yields an encoder name, the
 * name and the pixel layout decide how the encoder is set up, and the finished encoder's own name
 * decides whether a converter is added. MJPEG on an RKMPP encoder leaves this path early and gets
 * a hardware transcoder instead. The result is a single state object that owns all of these parts,
 * so an error return on the way releases what was already built.
 */
#include "video/pipeline/encoder_state.hpp"

#include "hwcodec/hw_transcoder.hpp"
#include "utils/log.hpp"
#include "video/codec/encoders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace tessery::video::pipeline {
namespace {

using codec::H26xInputFormat;
using codec::PixelConverter;

auto logger() {
  static auto l = utils::get_logger("tessery::video::pipeline::encoder_state");
  return l;
}

bool contains(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

bool one_of(PixelFormat f, std::initializer_list<PixelFormat> list) {
  return std::ranges::find(list, f) != list.end();
}

// Holds the same layouts as the rkmpp cases in h26x_input, and the two must change together. A
// layout listed only here would skip conversion while the encoder was set up for NV12.
constexpr std::initializer_list<PixelFormat> kRkmppDirect = {
    PixelFormat::Yuyv,   PixelFormat::Nv12,  PixelFormat::Nv21,  PixelFormat::Nv16,
    PixelFormat::Nv24,   PixelFormat::Yuv420, PixelFormat::Rgb24, PixelFormat::Bgr24};

std::string_view codec_word(EncoderFormat codec) {
  switch (codec) {
    case EncoderFormat::H264: return "H.264";
    case EncoderFormat::H265: return "H.265";
    case EncoderFormat::VP8: return "VP8";
    case EncoderFormat::VP9: return "VP9";
  }
  // Reached only for a value outside the four enumerators.
  return "H.264";
}

// The undotted spelling goes into log lines, while codec_word supplies the dotted one for error
// texts.
std::string_view log_word(EncoderFormat codec) {
  switch (codec) {
    case EncoderFormat::H264: return "H264";
    case EncoderFormat::H265: return "H265";
    case EncoderFormat::VP8: return "VP8";
    case EncoderFormat::VP9: return "VP9";
  }
  return "H264";
}

// Tells the encoder which layout to expect, going by its name first and the frame layout second.
// For example, YUYV gives Yuyv422 on an rkmpp name, but on libx264 it matches no case and falls to
// the last line, which gives Yuv420p.
H26xInputFormat h26x_input(EncoderFormat codec, std::string_view name, PixelFormat fmt) {
  if (contains(name, "rkmpp")) {
    switch (fmt) {
      case PixelFormat::Yuyv: return H26xInputFormat::Yuyv422;
      case PixelFormat::Nv12: return H26xInputFormat::Nv12;
      case PixelFormat::Nv21: return H26xInputFormat::Nv21;
      case PixelFormat::Nv16: return H26xInputFormat::Nv16;
      case PixelFormat::Nv24: return H26xInputFormat::Nv24;
      case PixelFormat::Yuv420: return H26xInputFormat::Yuv420p;
      case PixelFormat::Rgb24: return H26xInputFormat::Rgb24;
      case PixelFormat::Bgr24: return H26xInputFormat::Bgr24;
      // Leaves the whole chain for the fallback below, where an rkmpp name ends up with NV12.
      default: break;
    }
  } else if (codec == EncoderFormat::H264 && contains(name, "mediacodec")) {
    if (fmt == PixelFormat::Nv12) return H26xInputFormat::Nv12;
    if (fmt == PixelFormat::Yuv420) return H26xInputFormat::Yuv420p;
  } else if (codec == EncoderFormat::H264 && contains(name, "libx264")) {
    switch (fmt) {
      case PixelFormat::Nv12: return H26xInputFormat::Nv12;
      case PixelFormat::Nv21: return H26xInputFormat::Nv21;
      case PixelFormat::Nv16: return H26xInputFormat::Nv16;
      case PixelFormat::Yuv420: return H26xInputFormat::Yuv420p;
      default: break;
    }
  }
  // The software encoder gets planar YUV420P and other names get NV12. With H265 and NV12 frames,
  // libx265 is therefore set up for Yuv420p, which matches the NV12 to YUV420P converter chosen
  // later.
  std::string_view sw = codec == EncoderFormat::H265 ? "libx265" : "libx264";
  return contains(name, sw) ? H26xInputFormat::Yuv420p : H26xInputFormat::Nv12;
}

// Here fmt is the layout after any JPEG decoding, so it can differ from config.input_format: an
// MJPEG source arrives as NV12.
Result<std::unique_ptr<codec::VideoEncoder>> construct(EncoderFormat codec, std::string_view name,
                                                       const SharedVideoPipelineConfig& config,
                                                       PixelFormat fmt, BitrateAndGop rate) {
  auto w = static_cast<std::int32_t>(config.width);
  auto h = static_cast<std::int32_t>(config.height);
  // Each create call yields its own concrete encoder type. This moves the pointer into the common
  // base type and passes an error on unchanged.
  auto take = [](auto created) -> Result<std::unique_ptr<codec::VideoEncoder>> {
    if (!created) return std::unexpected(created.error());
    return std::unique_ptr<codec::VideoEncoder>(std::move(*created));
  };
  switch (codec) {
    case EncoderFormat::H264:
      return take(codec::H264Encoder::create(
          {w, h, rate.bitrate_kbps, rate.gop, config.fps, h26x_input(codec, name, fmt)}, name));
    case EncoderFormat::H265:
      return take(codec::H265Encoder::create(
          {w, h, rate.bitrate_kbps, rate.gop, config.fps, h26x_input(codec, name, fmt)}, name));
    // Of the computed rate only the bitrate reaches VP8 and VP9; rate.gop and config.fps are not
    // passed to them.
    case EncoderFormat::VP8:
      return take(codec::VP8Encoder::create(
          {w, h, rate.bitrate_kbps, 30, 30, codec::VpxInputFormat::Nv12}, name));
    case EncoderFormat::VP9:
      return take(codec::VP9Encoder::create(
          {w, h, rate.bitrate_kbps, 30, 30, codec::VpxInputFormat::Nv12}, name));
  }
  return fail(AppError::video("Unknown codec"));
}

}  // namespace

// The GOP is counted in frames, so Balanced asks for a key frame each second and Quality every two
// seconds. Speed halves the distance but keeps it at 15 or more: 60 fps gives 30, while 20 fps
// gives 15 rather than 10. Custom takes the caller's bitrate as it is.
BitrateAndGop preset_bitrate_and_gop(BitratePreset preset, std::uint32_t fps) {
  switch (preset.kind) {
    case BitratePresetKind::Speed: return {1000, std::max<std::uint32_t>(fps / 2, 15)};
    case BitratePresetKind::Balanced: return {4000, fps};
    case BitratePresetKind::Quality: return {8000, 2 * fps};
    case BitratePresetKind::Custom: return {preset.custom_kbps, fps};
  }
  return {4000, fps};
}

// The order of the steps matters: the encoder name must be known before the MJPEG path can be
// chosen, and the layout left by that path must be known before the encoder is built.
Result<EncoderState> create_encoder_state(const SharedVideoPipelineConfig& config,
                                          const codec::EncoderRegistry& registry) {
  const PixelFormat captured = config.input_format;
  const auto codec = config.codec;
  const auto rate = preset_bitrate_and_gop(config.bitrate_preset, config.fps);

  // Step 1: RKMPP takes most raw layouts as they are; only the H.264 list tells whether it exists.
  bool rkmpp_direct = false;
  // Affects log texts only; the conversion decision below comes out the same without it.
  bool rkmpp_yuyv = false;
  if (registry.encoder_for_backend(EncoderFormat::H264, EncoderBackend::Rkmpp) &&
      one_of(captured, kRkmppDirect)) {
    rkmpp_direct = true;
    rkmpp_yuyv = captured == PixelFormat::Yuyv;
    if (rkmpp_yuyv)
      logger()->info("RKMPP backend detected with YUYV input, enabling YUYV direct input optimization");
    else
      logger()->info("RKMPP backend detected with {} input, enabling direct input optimization",
                     pixel_format_name(captured));
  }
  // Both RKMPP shortcuts are limited to these two codecs. VP8 and VP9 go through the ordinary
  // lookup even when rkmpp_direct is set.
  const bool h26x = codec == EncoderFormat::H264 || codec == EncoderFormat::H265;

  // Step 2: the encoder name; no fallback to another backend.
  std::string name;
  // A raw layout that RKMPP takes directly wins over config.encoder_backend. The lookup can fail
  // here for H.265, since the check above asked only about H.264.
  if (h26x && rkmpp_direct) {
    auto e = registry.encoder_for_backend(codec, EncoderBackend::Rkmpp);
    if (!e)
      return fail(AppError::video(fmt::format("RKMPP backend not available for {}", codec_word(codec))));
    name = e->name;
  } else if (!config.encoder_backend) {
    auto e = registry.best_encoder(codec, false);
    if (!e) return fail(AppError::video(fmt::format("No {} encoder available", codec_word(codec))));
    name = e->name;
  } else {
    auto e = registry.encoder_for_backend(codec, *config.encoder_backend);
    if (!e)
      return fail(AppError::video(fmt::format("Backend {} does not support {}",
                                              codec::debug_name(*config.encoder_backend),
                                              codec_word(codec))));
    name = e->name;
  }

  EncoderState state;
  state.fps = config.fps;
  state.codec = codec;
  state.input_format = captured;

  // Step 3/4: MJPEG input goes either to the Rockchip transcoder or through libyuv.
  PixelFormat fmt = captured;
  // Neither JPEG format is in kRkmppDirect, so the name at this point came from the configured
  // backend or from the registry's best choice.
  if (captured == PixelFormat::Mjpeg || captured == PixelFormat::Jpeg) {
    if (h26x && contains(name, "rkmpp")) {
      auto display = codec::display_name(codec);
      logger()->info("Initializing FFmpeg HW MJPEG->{} pipeline (no fallback)", display);
      // A null handle is the only sign of failure; the reason has to be fetched separately for the
      // error text. On success the raw handle has no owner until state.ffmpeg_hw takes it.
      auto* handle = hwcodec::ffmpeg_hw_mjpeg_h26x_new(
          "mjpeg_rkmpp", name.c_str(), static_cast<int>(config.width),
          static_cast<int>(config.height), static_cast<int>(config.fps),
          static_cast<int>(rate.bitrate_kbps), static_cast<int>(rate.gop), 1);
      if (!handle)
        return fail(AppError::video(fmt::format("FFmpeg HW MJPEG->{} init failed: {}", display,
                                                hwcodec::hwcodec_last_error())));
      logger()->info("Using FFmpeg HW MJPEG->{} pipeline", display);
      // The returned state has no encoder, decoder or converter, because the transcoder does the
      // whole job. Code using the state must test this flag before it looks at state.encoder, as
      // apply_command does.
      state.use_ffmpeg_hw = true;
      state.ffmpeg_hw.reset(handle);
      return state;
    }
    logger()->info("MJPEG input detected, using libyuv decoder (MJPEG -> NV12)");
    state.mjpeg_decoder.emplace(static_cast<std::int32_t>(config.width),
                                static_cast<std::int32_t>(config.height));
    // From here on the frame counts as NV12. An MJPEG source therefore goes into libx264 without a
    // converter, while libx265 still gets an NV12 to YUV420P pass.
    fmt = PixelFormat::Nv12;
  }

  // Step 6: the encoder itself.
  if (h26x && rkmpp_direct)
    logger()->info("Creating {} encoder with RKMPP backend for {} direct input (codec: {})",
                   log_word(codec), pixel_format_name(fmt), name);
  else if (config.encoder_backend)
    logger()->info("Creating {} encoder with backend {} (codec: {})", log_word(codec),
                   codec::debug_name(*config.encoder_backend), name);
  auto encoder = construct(codec, name, config, fmt, rate);
  if (!encoder) return std::unexpected(encoder.error());
  state.encoder = std::move(*encoder);
  // The conversion choice goes by the name the encoder reports, not by the name that was
  // requested.
  std::string created(state.encoder->codec_name());
  logger()->info("Created {} encoder: {}", log_word(codec), created);

  // Step 7: whether frames need a conversion pass before the encoder.
  bool direct = false;
  // Encoders outside these three families are not marked direct even for NV12 input; the NV12 case
  // of the last switch spares them a converter.
  if (contains(created, "rkmpp"))
    direct = one_of(fmt, kRkmppDirect);
  else if (contains(created, "libx264"))
    direct = one_of(fmt, {PixelFormat::Nv12, PixelFormat::Nv21, PixelFormat::Nv16, PixelFormat::Yuv420});
  else if (contains(created, "mediacodec"))
    direct = one_of(fmt, {PixelFormat::Nv12, PixelFormat::Yuv420});
  // For libx264 this is the exact opposite of direct: NV16 goes in as it is, while YUYV has to
  // become YUV420P first.
  bool yuv420p = false;
  if (contains(created, "libx264"))
    yuv420p = !one_of(fmt, {PixelFormat::Nv12, PixelFormat::Nv21, PixelFormat::Nv16, PixelFormat::Yuv420});
  else if (contains(created, "libvpx"))
    yuv420p = true;
  else
    yuv420p = contains(created, "libx265");
  // Used by the two log lines only.
  std::string_view target = direct ? "direct" : yuv420p ? "YUV420P" : "NV12";
  logger()->info("Encoder {} needs {} format", created, target);
  logger()->info("Initializing input format handler for: {} -> {}", pixel_format_name(fmt), target);

  state.use_yuv420p = yuv420p;
  const auto w = config.width;
  const auto h = config.height;
  // YUYV on an rkmpp encoder also counts as direct, so this branch differs from the next one only
  // in its message.
  if (rkmpp_yuyv && contains(created, "rkmpp") && fmt == PixelFormat::Yuyv) {
    logger()->info("YUYV direct input enabled for RKMPP, skipping format conversion");
  } else if (direct) {
    logger()->info("Direct input enabled, skipping format conversion");
  } else if (yuv420p) {
    // With libx264 only YUYV, NV24, RGB24 and BGR24 can succeed here, as its other four layouts
    // were direct. The remaining cases serve libx265 and libvpx.
    switch (fmt) {
      case PixelFormat::Yuv420:
        logger()->info("Using direct YUV420P input (no conversion)");
        break;
      case PixelFormat::Yuyv: case PixelFormat::Nv12: case PixelFormat::Nv21: case PixelFormat::Nv16:
      case PixelFormat::Nv24: case PixelFormat::Rgb24: case PixelFormat::Bgr24:
        logger()->info("Using {}->YUV420P converter", pixel_format_name(fmt));
        state.yuv420p_converter.emplace(PixelConverter::to_yuv420p(fmt, w, h));
        break;
      default:
        // The encoder already exists at this point; it is destroyed with the local state on
        // return.
        return fail(AppError::video(fmt::format("Unsupported input format for software encoding: {}",
                                                pixel_format_name(fmt))));
    }
  } else {
    // An encoder that takes NV12 gets at most one conversion pass, made for the fixed size in the
    // configuration.
    switch (fmt) {
      case PixelFormat::Nv12: logger()->info("Using direct NV12 input (no conversion)"); break;
      case PixelFormat::Yuyv: state.nv12_converter.emplace(PixelConverter::yuyv_to_nv12(w, h)); break;
      case PixelFormat::Nv21: state.nv12_converter.emplace(PixelConverter::nv21_to_nv12(w, h)); break;
      case PixelFormat::Nv16: state.nv12_converter.emplace(PixelConverter::nv16_to_nv12(w, h)); break;
      case PixelFormat::Nv24: state.nv12_converter.emplace(PixelConverter::nv24_to_nv12(w, h)); break;
      case PixelFormat::Yuv420:
        state.nv12_converter.emplace(PixelConverter::yuv420p_to_nv12(w, h));
        break;
      case PixelFormat::Rgb24: state.nv12_converter.emplace(PixelConverter::rgb24_to_nv12(w, h)); break;
      case PixelFormat::Bgr24: state.nv12_converter.emplace(PixelConverter::bgr24_to_nv12(w, h)); break;
      default:
        return fail(AppError::video(fmt::format("Unsupported input format for hardware encoding: {}",
                                                pixel_format_name(fmt))));
    }
    // Empty here only for NV12 input, which has already logged its own line.
    if (state.nv12_converter)
      logger()->info("Using {}->NV12 converter",
                     fmt == PixelFormat::Yuv420 ? "YUV420P" : pixel_format_name(fmt));
  }
  return state;
}

}  // namespace tessery::video::pipeline
