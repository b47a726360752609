/*
 * Turns MJPEG pictures into H.264 or HEVC packets on Rockchip hardware, passing DRM_PRIME frames
 * from decoder to encoder. The decoder is opened at creation, but the encoder only when the first
 * decoded frame arrives, because it is built on that frame's hardware frames context. Each encode
 * call feeds one JPEG, drains the decoder, sends each frame on and collects the packets. Failures
 * return -1 or null and leave their text in set_hw_last_error. The state has no lock, so calls on
 * one transcoder must not overlap.
 */
#include "av_util.hpp"
#include "ffmpeg_api.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_drm.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include <cstring>
#include <exception>

namespace tessery::hwcodec {

// Owns both codecs and the packets and frame they reuse. enc_ctx stays null until a frame has been
// decoded, and is null again after a failed reconfigure.
struct HwTranscoder {
  AVCodecContext* dec_ctx = nullptr;
  AVCodecContext* enc_ctx = nullptr;
  AVPacket* in_pkt = nullptr;
  AVFrame* dec_frame = nullptr;
  AVPacket* out_pkt = nullptr;
  AVBufferRef* hw_device = nullptr;
  // Kept so that a reconfigure can open a new encoder without waiting for another decoded frame.
  AVBufferRef* enc_frames_ref = nullptr;
  // The decoder's output format for the RKMPP device, which pick_format looks for.
  AVPixelFormat hw_pixfmt = AV_PIX_FMT_NONE;
  AVHWDeviceType device_type = AV_HWDEVICE_TYPE_NONE;
  std::string dec_name, enc_name;
  // width and height are the visible picture; the coded size includes the padding of the hardware
  // buffers, and the difference is cropped on each frame.
  int width = 0, height = 0, coded_width = 0, coded_height = 0;
  int fps = 30, bitrate_kbps = 2000, gop = 30, thread_count = 1;
  bool force_keyframe = false;

  ~HwTranscoder() {
    av_packet_free(&in_pkt);
    av_frame_free(&dec_frame);
    av_packet_free(&out_pkt);
    avcodec_free_context(&dec_ctx);
    avcodec_free_context(&enc_ctx);
    av_buffer_unref(&enc_frames_ref);
    av_buffer_unref(&hw_device);
  }
};

namespace ffmpeg {
namespace {

std::string with_code(std::string_view text, int ret) {
  return fmt::format("{} (ret={}): {}", text, ret, av_err_text(ret));
}

const char* pixfmt_name(int fmt) {
  // FFmpeg returns null for a format it does not know, and a null string must not reach the
  // formatter.
  const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
  return name ? name : "unknown";
}

// The RKMPP device type of the linked FFmpeg, looked up by name so that the same source builds
// against FFmpeg without Rockchip support (where it is absent).
AVHWDeviceType rkmpp_device_type() { return av_hwdevice_find_type_by_name("rkmpp"); }

// The decoder calls this with its possible output formats, a list ended by AV_PIX_FMT_NONE. If the
// hardware format is missing, the first offer is taken, and encode_decoded then refuses frames
// that are not DRM_PRIME.
AVPixelFormat pick_format(AVCodecContext* ctx, const AVPixelFormat* offered) {
  auto* h = static_cast<HwTranscoder*>(ctx->opaque);
  for (const AVPixelFormat* p = offered; *p != AV_PIX_FMT_NONE; ++p)
    if (*p == h->hw_pixfmt) return *p;
  return offered[0];
}

// Opens an encoder with the current settings on the given frames context. The caller keeps its own
// reference. Any previous enc_ctx and enc_frames_ref must have been released first, since both are
// overwritten here.
int open_encoder(HwTranscoder* h, AVBufferRef* frames_ref) {
  const AVCodec* codec = avcodec_find_encoder_by_name(h->enc_name.c_str());
  if (!codec) {
    set_hw_last_error("Encoder not found: " + h->enc_name);
    return -1;
  }
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) {
    set_hw_last_error("Failed to allocate encoder context");
    return -1;
  }
  h->coded_width = h->width;
  h->coded_height = h->height;
  c->width = h->width;
  c->height = h->height;
  c->coded_width = h->width;
  c->coded_height = h->height;
  // Timestamps count in units of 1/1000 second, so the pts given to the encode call is taken as
  // milliseconds.
  c->time_base = AVRational{1, 1000};
  c->max_b_frames = 0;
  // Widened before multiplying: above 2147483 kbps the product would no longer fit an int.
  c->bit_rate = static_cast<std::int64_t>(h->bitrate_kbps) * 1000;
  c->gop_size = h->gop > 0 ? h->gop : h->fps;
  c->pix_fmt = AV_PIX_FMT_DRM_PRIME;
  c->framerate = AVRational{h->fps, 1};
  c->sw_pix_fmt = AV_PIX_FMT_NV12;
  // The real formats and buffer size come from the decoder's frames context and replace the
  // defaults above. For a 1920x1080 picture in 1920x1088 buffers, coded_height becomes 1088.
  if (frames_ref) {
    auto* frames = reinterpret_cast<AVHWFramesContext*>(frames_ref->data);
    c->pix_fmt = frames->format;
    c->sw_pix_fmt = frames->sw_format;
    if (frames->width > 0) h->coded_width = c->coded_width = frames->width;
    if (frames->height > 0) h->coded_height = c->coded_height = frames->height;
    // Two separate references: one stays with the transcoder for a reconfigure, the other belongs
    // to the codec context and goes with it.
    h->enc_frames_ref = av_buffer_ref(frames_ref);
    c->hw_frames_ctx = av_buffer_ref(frames_ref);
  }
  if (h->hw_device) c->hw_device_ctx = av_buffer_ref(h->hw_device);
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "rc_mode", "CBR", 0);
  if (contains(h->enc_name, "h264"))
    av_dict_set(&opts, "profile", "high", 0);
  else if (contains(h->enc_name, "hevc"))
    av_dict_set(&opts, "profile", "main", 0);
  av_dict_set(&opts, "qp_init", "23", 0);
  av_dict_set(&opts, "qp_max", "48", 0);
  av_dict_set(&opts, "qp_min", "0", 0);
  av_dict_set(&opts, "qp_max_i", "48", 0);
  av_dict_set(&opts, "qp_min_i", "0", 0);
  // Options the encoder does not know are not an error; avcodec_open2 leaves them in the
  // dictionary, which is then freed.
  int ret = avcodec_open2(c, codec, &opts);
  av_dict_free(&opts);
  if (ret < 0) {
    // The message reads fields of c, so it has to be built before the context is freed.
    set_hw_last_error(with_code(fmt::format("avcodec_open2 encoder failed: {} fmt={} sw={} size={}x{} fps={}",
                                    h->enc_name, pixfmt_name(c->pix_fmt), pixfmt_name(c->sw_pix_fmt),
                                    c->width, c->height, h->fps),
                        ret));
    avcodec_free_context(&c);
    // With enc_ctx still null and no stale reference left, the next decoded frame can try to open
    // the encoder again.
    av_buffer_unref(&h->enc_frames_ref);
    return -1;
  }
  h->enc_ctx = c;
  return 0;
}

// Describes a refused frame for the error text. For DRM_PRIME, data[0] points to a descriptor
// rather than pixels, from which the format code and modifier are added when they are not zero.
std::string send_frame_detail(const AVFrame* f) {
  std::string s = fmt::format("avcodec_send_frame failed frame_fmt={} w={} h={}", pixfmt_name(f->format),
                              f->width, f->height);
  if (f->format == AV_PIX_FMT_DRM_PRIME && f->data[0]) {
    auto* desc = reinterpret_cast<const AVDRMFrameDescriptor*>(f->data[0]);
    if (desc->nb_layers > 0 && desc->layers[0].format != 0)
      s += fmt::format(" drm_fmt=0x{:08x}", desc->layers[0].format);
    if (desc->nb_objects > 0 && desc->objects[0].format_modifier != 0)
      s += fmt::format(" drm_mod=0x{:016x}", desc->objects[0].format_modifier);
  }
  return s;
}

// Takes every packet the encoder has ready.
int drain_encoder(HwTranscoder* h, std::vector<HwPacket>& out) {
  while (true) {
    int ret = avcodec_receive_packet(h->enc_ctx, h->out_pkt);
    // Neither code is a failure: the encoder wants more input or has finished.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) {
      set_hw_last_error(with_code("avcodec_receive_packet failed", ret));
      return -1;
    }
    if (h->out_pkt->size <= 0) {
      av_packet_unref(h->out_pkt);
      set_hw_last_error("avcodec_receive_packet failed, pkt size is 0");
      return -1;
    }
    AVPacket* clone = av_packet_clone(h->out_pkt);
    // Flags and pts are read before the unref below, which resets the packet's fields.
    int key = (h->out_pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    std::int64_t pts = h->out_pkt->pts;
    av_packet_unref(h->out_pkt);
    if (!clone) {
      set_hw_last_error("malloc for output packet failed");
      return -1;
    }
    // The clone is freed together with the last holder of these bytes, so the caller can keep the
    // packet while out_pkt is reused. The move below passes on ownership without freeing, which
    // leaves the raw clone pointer valid.
    std::shared_ptr<const void> owner{clone, [](const void* p) {
                                        auto* pkt = const_cast<AVPacket*>(
                                            static_cast<const AVPacket*>(p));
                                        av_packet_free(&pkt);
                                      }};
    out.push_back(HwPacket{SharedBytes{std::move(owner), clone->data,
                                       static_cast<std::size_t>(clone->size)},
                           key, pts});
  }
}

// Sends one decoded frame to the encoder; a full encoder is drained and the frame sent again.
int encode_decoded(HwTranscoder* h, std::int64_t pts, std::vector<HwPacket>& out) {
  AVFrame* f = h->dec_frame;
  if (f->format != AV_PIX_FMT_DRM_PRIME) {
    set_hw_last_error("Decoder output is not DRM_PRIME");
    return -1;
  }
  // Only a decoded frame brings the frames context the encoder needs, so this first open cannot
  // happen at creation.
  if (!h->enc_ctx) {
    if (!f->hw_frames_ctx) {
      set_hw_last_error("Decoder returned frame without hw_frames_ctx");
      return -1;
    }
    if (open_encoder(h, f->hw_frames_ctx) != 0) return -1;
  }
  AVFrame* clone = nullptr;
  AVFrame* to_send = f;
  // The key frame mark goes on a clone, which shares the picture buffers but has its own fields,
  // so the decoder's frame keeps its picture type.
  if (h->force_keyframe) {
    clone = av_frame_clone(f);
    if (clone) {
      clone->pict_type = AV_PICTURE_TYPE_I;
      to_send = clone;
    }
    h->force_keyframe = false;
  }
  // Hides the buffer padding from the output: with a coded height of 1088 and a height of 1080,
  // the bottom 8 rows are cropped.
  if (h->coded_width > h->width) to_send->crop_right = h->coded_width - h->width;
  if (h->coded_height > h->height) to_send->crop_bottom = h->coded_height - h->height;
  to_send->pts = pts;
  int ret = avcodec_send_frame(h->enc_ctx, to_send);
  if (ret == AVERROR(EAGAIN)) {
    if (drain_encoder(h, out) != 0) {
      av_frame_free(&clone);
      return -1;
    }
    ret = avcodec_send_frame(h->enc_ctx, to_send);
  }
  if (ret < 0) {
    set_hw_last_error(with_code(send_frame_detail(to_send), ret));
    av_frame_free(&clone);
    return -1;
  }
  // The encoder holds its own reference to the picture by now; without a clone this call does
  // nothing.
  av_frame_free(&clone);
  return drain_encoder(h, out);
}

// Receives every decoded frame the decoder has ready and encodes it.
int drain_decoder(HwTranscoder* h, std::int64_t pts, std::vector<HwPacket>& out) {
  while (true) {
    int ret = avcodec_receive_frame(h->dec_ctx, h->dec_frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) {
      set_hw_last_error(with_code("avcodec_receive_frame failed", ret));
      return -1;
    }
    // All frames taken in one drain carry the pts of the current call.
    ret = encode_decoded(h, pts, out);
    // Comes before the check of ret so that the decoder gets its buffer back on failure too.
    av_frame_unref(h->dec_frame);
    if (ret != 0) return -1;
  }
}

// Creates a transcoder with an open decoder, or returns null with the error text set. The
// unique_ptr frees a half-built object on each early return. The encoder name is only stored here,
// so an unknown one is first reported by the encode call that decodes a frame.
HwTranscoder* ffmpeg_hw_mjpeg_h26x_new(const char* decoder_name, const char* encoder_name,
                                       int width, int height, int fps, int bitrate_kbps, int gop,
                                       int thread_count) noexcept {
  try {
    if (!decoder_name || !encoder_name || width <= 0 || height <= 0) {
      set_hw_last_error("Invalid parameters for ffmpeg_hw_mjpeg_h26x_new");
      return nullptr;
    }
    auto h = std::make_unique<HwTranscoder>();
    h->dec_name = decoder_name;
    h->enc_name = encoder_name;
    h->width = width;
    h->height = height;
    // Values that are not positive fall back to defaults, and gop follows fps: fps 25 with gop 0
    // gives a key frame interval of 25 frames, one second.
    h->fps = fps > 0 ? fps : 30;
    h->bitrate_kbps = bitrate_kbps > 0 ? bitrate_kbps : 2000;
    h->gop = gop > 0 ? gop : h->fps;
    h->thread_count = thread_count > 0 ? thread_count : 1;
    const AVCodec* decoder = avcodec_find_decoder_by_name(decoder_name);
    if (!decoder) {
      set_hw_last_error(std::string{"Decoder not found: "} + decoder_name);
      return nullptr;
    }
    h->dec_ctx = avcodec_alloc_context3(decoder);
    if (!h->dec_ctx) {
      set_hw_last_error("Failed to allocate decoder context");
      return nullptr;
    }
    h->dec_ctx->width = width;
    h->dec_ctx->height = height;
    // pick_format finds the transcoder through this pointer. It stays valid after release(), which
    // gives up ownership without moving the object.
    h->dec_ctx->opaque = h.get();
    h->dec_ctx->thread_count = h->thread_count;
    h->device_type = rkmpp_device_type();
    if (h->device_type != AV_HWDEVICE_TYPE_NONE) {
      // Walks the decoder's hardware configurations, a list ended by null, for the one that uses
      // the RKMPP device.
      for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
        if (!config) break;
        if (config->device_type == h->device_type) {
          h->hw_pixfmt = config->pix_fmt;
          break;
        }
      }
    }
    if (h->hw_pixfmt == AV_PIX_FMT_NONE) {
      set_hw_last_error("No RKMPP hw pixfmt for decoder");
      return nullptr;
    }
    int ret = av_hwdevice_ctx_create(&h->hw_device, h->device_type, nullptr, nullptr, 0);
    if (ret < 0) {
      set_hw_last_error(with_code("av_hwdevice_ctx_create failed", ret));
      return nullptr;
    }
    // The device and the format callback must be set before avcodec_open2, as the decoder may use
    // them from then on.
    h->dec_ctx->hw_device_ctx = av_buffer_ref(h->hw_device);
    h->dec_ctx->get_format = pick_format;
    ret = avcodec_open2(h->dec_ctx, decoder, nullptr);
    if (ret < 0) {
      set_hw_last_error(with_code("avcodec_open2 decoder failed", ret));
      return nullptr;
    }
    h->in_pkt = av_packet_alloc();
    h->dec_frame = av_frame_alloc();
    h->out_pkt = av_packet_alloc();
    if (!h->in_pkt || !h->dec_frame || !h->out_pkt) {
      set_hw_last_error("Failed to allocate packet/frame");
      return nullptr;
    }
    return h.release();
  } catch (const std::exception& e) {
    set_hw_last_error(std::string{"ffmpeg_hw_mjpeg_h26x_new failed, "} + e.what());
    return nullptr;
  }
}

// Feeds one JPEG through both codecs and appends the packets to `out`. Returns how many were
// added, 0 if none is ready yet, or -1. Packets appended before a failure stay in `out`.
int ffmpeg_hw_mjpeg_h26x_encode(HwTranscoder* h, const std::uint8_t* data, int length,
                                std::int64_t pts, std::vector<HwPacket>* out) noexcept {
  try {
    if (!h || !data || !out || length <= 0) {
      set_hw_last_error("Invalid parameters for encode");
      return -1;
    }
    // The vector may already hold packets of the caller, so only the growth from here is counted.
    std::size_t before = out->size();
    av_packet_unref(h->in_pkt);
    // The input is copied into a packet with the padding FFmpeg's decoders need, so `data` has to
    // live only for this call.
    int ret = av_new_packet(h->in_pkt, length);
    if (ret < 0) {
      set_hw_last_error(with_code("av_new_packet failed", ret));
      return -1;
    }
    std::memcpy(h->in_pkt->data, data, static_cast<std::size_t>(length));
    ret = avcodec_send_packet(h->dec_ctx, h->in_pkt);
    if (ret == AVERROR(EAGAIN)) {
      // The decoder is full: take its frames through the encoder, then the JPEG goes in.
      if (drain_decoder(h, pts, *out) != 0) return -1;
      ret = avcodec_send_packet(h->dec_ctx, h->in_pkt);
    }
    if (ret < 0) {
      set_hw_last_error(with_code("avcodec_send_packet failed", ret));
      return -1;
    }
    if (drain_decoder(h, pts, *out) != 0) return -1;
    return static_cast<int>(out->size() - before);
  } catch (const std::exception& e) {
    set_hw_last_error(std::string{"encode failed, "} + e.what());
    return -1;
  }
}

int ffmpeg_hw_mjpeg_h26x_request_keyframe(HwTranscoder* h) noexcept {
  if (!h) {
    set_hw_last_error("Invalid handle for request_keyframe");
    return -1;
  }
  // Takes effect on the next decoded frame, even if the encoder is not open yet.
  h->force_keyframe = true;
  return 0;
}

// Reopens the encoder with a new bitrate and gop; the decoder keeps running. A value that is not
// positive keeps the current one. Before the first decoded frame there is nothing to reopen, so it
// returns -1 and changes no setting.
int ffmpeg_hw_mjpeg_h26x_reconfigure(HwTranscoder* h, int bitrate_kbps, int gop) noexcept {
  try {
    if (!h) {
      set_hw_last_error("Invalid handle for reconfigure");
      return -1;
    }
    if (!h->enc_ctx || !h->enc_frames_ref) {
      set_hw_last_error("Encoder not initialized for reconfigure");
      return -1;
    }
    if (bitrate_kbps > 0) h->bitrate_kbps = bitrate_kbps;
    if (gop > 0) h->gop = gop;
    // This extra reference keeps the frames context alive while the old encoder and the stored
    // reference are dropped; open_encoder then takes new ones from it.
    AVBufferRef* frames = av_buffer_ref(h->enc_frames_ref);
    avcodec_free_context(&h->enc_ctx);
    av_buffer_unref(&h->enc_frames_ref);
    // If this fails, enc_ctx stays null and the next decoded frame opens an encoder with the new
    // settings.
    int ret = open_encoder(h, frames);
    av_buffer_unref(&frames);
    return ret == 0 ? 0 : -1;
  } catch (const std::exception& e) {
    set_hw_last_error(std::string{"reconfigure failed, "} + e.what());
    return -1;
  }
}

void ffmpeg_hw_mjpeg_h26x_free(HwTranscoder* h) noexcept { delete h; }

}  // namespace

void add_hw_transcoder(FfmpegApi& api) {
  api.hw_new = ffmpeg_hw_mjpeg_h26x_new;
  api.hw_encode = ffmpeg_hw_mjpeg_h26x_encode;
  api.hw_request_keyframe = ffmpeg_hw_mjpeg_h26x_request_keyframe;
  api.hw_reconfigure = ffmpeg_hw_mjpeg_h26x_reconfigure;
  api.hw_free = ffmpeg_hw_mjpeg_h26x_free;
}

}  // namespace ffmpeg
}  // namespace tessery::hwcodec
