/*
 * Encodes raw frames from memory with an FFmpeg encoder chosen by name and passes the packets to a
 * callback. Creation opens the codec and allocates one input frame that is reused; each encode
 * call copies the picture into it, uploads it to a VAAPI surface if needed, sends it and drains
 * the packets before returning. A bitrate change is applied to the open context or, for some
 * encoders, by reopening it, and a failed reopen can leave no context at all. Nothing here takes a
 * lock, so calls on one encoder must not overlap.
 */
#include "av_util.hpp"
#include "ffmpeg_api.hpp"
#include "hwcodec/log.hpp"
#include "hwcodec/options.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <chrono>
#include <cstring>
#include <exception>

namespace tessery::hwcodec {

// Owns the FFmpeg objects and keeps the settings they were built from, because a reopen configures
// a new context from these fields.
struct FFmpegRamEncoder {
  AVCodecContext* codec_ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::string name_;
  std::string mc_name_;
  int width_ = 0, height_ = 0, pixfmt_ = 0, align_ = 0, rc_ = 0, quality_ = 0, bitrate_kbps_ = 0,
      q_ = 0, fps_ = 0, gop_ = 0, thread_count_ = 0, gpu_ = -1;
  RamFrameSink frame_sink_ = nullptr;
  // Set only while encode_packet runs; when it is set, packets go to it and not to frame_sink_.
  RamPacketSink packet_sink_ = nullptr;
  // Plane starts as computed by ffmpeg_ram_frame_layout: entry 0 is the second plane, entry 1 the
  // third; unused entries stay 0.
  int offset_[8] = {};
  bool force_keyframe_ = false;
  AVHWDeviceType hw_device_type_ = AV_HWDEVICE_TYPE_NONE;
  // AV_PIX_FMT_NONE means a software encoder; otherwise it is the surface format the codec context
  // is opened with.
  AVPixelFormat hw_pixfmt_ = AV_PIX_FMT_NONE;
  AVBufferRef* hw_device_ctx_ = nullptr;
  AVFrame* hw_frame_ = nullptr;

  // Each of these calls accepts a null pointer, so an encoder whose opening stopped halfway can be
  // deleted like a complete one.
  ~FFmpegRamEncoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    av_frame_free(&hw_frame_);
    av_buffer_unref(&hw_device_ctx_);
    avcodec_free_context(&codec_ctx_);
  }
};

namespace ffmpeg {
namespace {

constexpr std::string_view kTag = "FFMPEG_RAM_ENC";

// Declared ahead of its definition because open_encoder needs it for the offsets and the total
// length.
int ffmpeg_ram_frame_layout(int pixfmt, int width, int height, int align, int* linesize,
                            int* offset, int* length) noexcept;

void log_error(const std::string& text) { codec_log(kLogError, kTag, text); }
void log_warn(const std::string& text) { codec_log(kLogWarn, kTag, text); }

std::string num(long long v) { return std::to_string(v); }

// Gives the codec context a pool of hardware surfaces whose contents have the layout of pixfmt_.
// It must run before avcodec_open2, which expects hw_frames_ctx to be in place for a hardware
// pixel format.
int set_hwframe_ctx(FFmpegRamEncoder* e) {
  AVBufferRef* frames_ref = av_hwframe_ctx_alloc(e->hw_device_ctx_);
  if (!frames_ref) {
    log_error("av_hwframe_ctx_alloc failed");
    return -1;
  }
  auto* frames = reinterpret_cast<AVHWFramesContext*>(frames_ref->data);
  frames->format = e->hw_pixfmt_;
  frames->sw_format = static_cast<AVPixelFormat>(e->pixfmt_);
  frames->width = e->width_;
  frames->height = e->height_;
  // One surface is enough, since open_encoder takes a single hw_frame_ and every upload goes into
  // it.
  frames->initial_pool_size = 1;
  int ret = av_hwframe_ctx_init(frames_ref);
  if (ret < 0) {
    av_buffer_unref(&frames_ref);
    return ret;
  }
  // The codec context gets a reference of its own, so the local one is released whether or not
  // this succeeds.
  e->codec_ctx_->hw_frames_ctx = av_buffer_ref(frames_ref);
  av_buffer_unref(&frames_ref);
  if (!e->codec_ctx_->hw_frames_ctx) {
    log_error("av_buffer_ref failed");
    return -1;
  }
  return 0;
}

// Copies `rows` rows of `row_bytes` from tightly packed `src` into a plane of line size `dst_ls`.
bool copy_plane(uint8_t* dst, int dst_ls, const uint8_t* src, int row_bytes, int rows) {
  // A line size below the row length would make rows overlap and run past the plane, so it is
  // refused; this also catches negative line sizes.
  if (!dst || !src || dst_ls < row_bytes) return false;
  // Without padding the plane is one block. Otherwise rows are copied singly: with row_bytes 1000
  // and dst_ls 1024, row 2 goes from source byte 2000 to destination byte 2048.
  if (dst_ls == row_bytes) {
    std::memcpy(dst, src, static_cast<std::size_t>(row_bytes) * rows);
    return true;
  }
  for (int r = 0; r < rows; ++r)
    std::memcpy(dst + static_cast<std::size_t>(r) * dst_ls, src + static_cast<std::size_t>(r) * row_bytes,
                row_bytes);
  return true;
}

// Copies one picture into the frame's planes. The input is read as tightly packed, plane after
// plane at the plain width, whatever line sizes the frame has. Each case checks the length before
// it touches the data; bytes beyond the needed length are ignored. Returns 0, or -1 after logging.
int fill_frame(AVFrame* frame, const uint8_t* data, int length, int w, int h) {
  auto length_error = [&](const char* what, const char* dim, int dim_value) {
    log_error(std::string{"fill_frame: "} + what + " data length error. data_length:" + num(length) +
              ", " + dim + ":" + num(dim_value) + ", height:" + num(h));
    return -1;
  };
  auto copy_failed = [&](const char* what) {
    log_error(std::string{"fill_frame: "} + what + " copy failed");
    return -1;
  };
  // The sizes are computed in 64 bits so that the products in the length checks cannot overflow an
  // int.
  long long wl = w, hl = h;
  switch (frame->format) {
    case AV_PIX_FMT_YUV420P: {
      // One luma plane and two quarter-size chroma planes: 1920x1080 needs 2073600 + 2 * 518400 =
      // 3110400 bytes. Halves round down, so 5x3 needs 15 + 2 * (2 * 1) = 19.
      if (length < wl * hl + 2 * ((wl / 2) * (hl / 2))) return length_error("420P", "width", w);
      if (!copy_plane(frame->data[0], frame->linesize[0], data, w, h)) return copy_failed("420P");
      // A picture one pixel wide or high has no chroma samples under this rounding, so there is
      // nothing more to copy.
      if (w > 1 && h > 1) {
        if (!copy_plane(frame->data[1], frame->linesize[1], data + wl * hl, w / 2, h / 2))
          return copy_failed("420P");
        if (!copy_plane(frame->data[2], frame->linesize[2], data + wl * hl + (wl / 2) * (hl / 2),
                        w / 2, h / 2))
          return copy_failed("420P");
      }
      return 0;
    }
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21: {
      // The interleaved chroma rows are as long as the luma rows but half as many: 1280x720 needs
      // 921600 + 460800 = 1382400 bytes.
      if (length < wl * hl + wl * (hl / 2)) return length_error("NV12/NV21", "width", w);
      if (!copy_plane(frame->data[0], frame->linesize[0], data, w, h))
        return copy_failed("NV12/NV21");
      if (w > 0 && h > 1 &&
          !copy_plane(frame->data[1], frame->linesize[1], data + wl * hl, w, h / 2))
        return copy_failed("NV12/NV21");
      return 0;
    }
    case AV_PIX_FMT_NV16: {
      // Chroma is halved only horizontally, so the interleaved plane is as large as the luma
      // plane.
      if (length < 2 * wl * hl) return length_error("NV16", "width", w);
      if (!copy_plane(frame->data[0], frame->linesize[0], data, w, h) ||
          !copy_plane(frame->data[1], frame->linesize[1], data + wl * hl, w, h))
        return copy_failed("NV16");
      return 0;
    }
    case AV_PIX_FMT_NV24: {
      // Chroma has full resolution: two bytes for each pixel, hence rows of 2 * w in the second
      // plane.
      if (length < 3 * wl * hl) return length_error("NV24", "width", w);
      if (!copy_plane(frame->data[0], frame->linesize[0], data, w, h) ||
          !copy_plane(frame->data[1], frame->linesize[1], data + wl * hl, 2 * w, h))
        return copy_failed("NV24");
      return 0;
    }
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_UYVY422:
    case AV_PIX_FMT_YVYU422: {
      // A single packed plane with two bytes per pixel; the order of the components does not
      // matter for the copy.
      if (length < 2 * wl * hl) return length_error("YUYV422", "stride", 2 * w);
      if (!copy_plane(frame->data[0], frame->linesize[0], data, 2 * w, h))
        return copy_failed("YUYV422");
      return 0;
    }
    case AV_PIX_FMT_RGB24:
    case AV_PIX_FMT_BGR24: {
      if (length < 3 * wl * hl) return length_error("RGB24/BGR24", "stride", 3 * w);
      if (!copy_plane(frame->data[0], frame->linesize[0], data, 3 * w, h))
        return copy_failed("RGB24/BGR24");
      return 0;
    }
    default:
      log_error("fill_frame: unsupported format, " + num(frame->format));
      return -1;
  }
}

// Drains the encoder into the active sink. Returns 0 once nothing more is ready or the time limit
// is reached, and a negative code on failure. It sets `delivered` at the first packet with data
// and never clears it, so send_frame can carry one flag through two drains.
int receive_packets(FFmpegRamEncoder* e, void* user, bool& delivered) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    // Ends the loop after just under one second. The check comes between packets and does not
    // interrupt a running receive; packets still in the encoder stay there for a later call.
    if (std::chrono::steady_clock::now() - start > std::chrono::nanoseconds{999'999'999}) return 0;
    int ret = avcodec_receive_packet(e->codec_ctx_, e->packet_);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) {
      log_error("avcodec_receive_packet failed, ret = " + av_err_text(ret));
      av_packet_unref(e->packet_);
      return ret;
    }
    AVPacket* p = e->packet_;
    if (p->data && p->size > 0) {
      delivered = true;
      int key = p->flags & AV_PKT_FLAG_KEY;
      if (e->packet_sink_) {
        // The sink gets a packet of its own that outlives packet_. Nothing here frees the clone
        // afterwards, so the receiver has to release it with ffmpeg_ram_free_packet.
        AVPacket* clone = av_packet_clone(p);
        if (!clone) {
          log_error("av_packet_clone failed");
          av_packet_unref(p);
          return AVERROR(ENOMEM);
        }
        e->packet_sink_(clone, clone->data, clone->size, clone->pts, key, user);
      } else {
        // These bytes belong to packet_, which is unreferenced right after the call, so the sink
        // must copy whatever it wants to keep.
        e->frame_sink_(p->data, p->size, p->pts, key, user);
      }
    } else {
      log_warn("avcodec_receive_packet returned empty packet");
    }
    av_packet_unref(p);
  }
}

// Sends one frame and drains the encoder. 0 means that at least one packet reached the sink;
// AVERROR(EAGAIN) also covers the ordinary case of an encoder that took the frame but has no
// output yet.
int send_frame(FFmpegRamEncoder* e, AVFrame* frame, void* user, std::int64_t pts_ms) {
  frame->pts = pts_ms;
  // A key frame request holds for one frame. The other branch must reset the type, because the
  // same AVFrame is sent again and would otherwise keep asking for key frames.
  if (e->force_keyframe_) {
    frame->pict_type = AV_PICTURE_TYPE_I;
    e->force_keyframe_ = false;
  } else {
    frame->pict_type = AV_PICTURE_TYPE_NONE;
  }
  bool delivered = false;
  int ret = avcodec_send_frame(e->codec_ctx_, frame);
  // EAGAIN on sending means that output has to be taken first, so the encoder is drained and the
  // same frame offered once more.
  if (ret == AVERROR(EAGAIN)) {
    ret = receive_packets(e, user, delivered);
    if (ret < 0) return ret;
    ret = avcodec_send_frame(e->codec_ctx_, frame);
    if (ret == AVERROR(EAGAIN)) return delivered ? 0 : AVERROR(EAGAIN);
  }
  if (ret < 0) {
    log_error("avcodec_send_frame failed, ret = " + av_err_text(ret));
    return ret;
  }
  ret = receive_packets(e, user, delivered);
  if (ret < 0) return ret;
  return delivered ? 0 : AVERROR(EAGAIN);
}

int encode_frame(FFmpegRamEncoder* e, const std::uint8_t* data, int length, void* user,
                 std::int64_t pts_ms) {
  if (!e->codec_ctx_) return -1;  // a failed reopen left no encoder
  // The encoder may still hold references to the buffers of the previous frame. This call then
  // gives frame_ new ones, so that filling it does not change a picture still being encoded.
  int ret = av_frame_make_writable(e->frame_);
  if (ret != 0) {
    log_error("av_frame_make_writable failed, ret = " + av_err_text(ret));
    return ret;
  }
  ret = fill_frame(e->frame_, data, length, e->width_, e->height_);
  if (ret != 0) return ret;
  AVFrame* to_send = e->frame_;
  // VAAPI encoders read only surfaces, so the picture is uploaded and the surface frame sent
  // instead; send_frame then sets pts and picture type on that one.
  if (contains(e->name_, "vaapi")) {
    ret = av_hwframe_transfer_data(e->hw_frame_, e->frame_, 0);
    if (ret < 0) {
      log_error("av_hwframe_transfer_data failed, ret = " + av_err_text(ret));
      return ret;
    }
    to_send = e->hw_frame_;
  }
  return send_frame(e, to_send, user, pts_ms);
}

// Steps from the context's size to avcodec_open2, shared by creation and a reopen.
bool configure_and_open(FFmpegRamEncoder* e, const AVCodec* codec) {
  AVCodecContext* c = e->codec_ctx_;
  c->width = e->width_;
  c->height = e->height_;
  // A hardware encoder takes surfaces as pix_fmt, while sw_pix_fmt names the layout of the pixels
  // inside them; for a software encoder both are pixfmt_.
  c->pix_fmt = e->hw_pixfmt_ != AV_PIX_FMT_NONE ? e->hw_pixfmt_ : static_cast<AVPixelFormat>(e->pixfmt_);
  c->sw_pix_fmt = static_cast<AVPixelFormat>(e->pixfmt_);
  set_codec_context(c, e->name_, e->bitrate_kbps_, e->gop_, e->fps_, e->thread_count_);
  // The private options have to be set before avcodec_open2, where the encoder reads them. A
  // failure here or in set_quality abandons the open.
  if (!set_lantency_free(c->priv_data, e->name_)) {
    log_error("set_lantency_free failed, name: " + e->name_);
    return false;
  }
  if (!set_quality(c->priv_data, e->name_, e->quality_)) {
    log_error("set_quality failed, name: " + e->name_);
    return false;
  }
  set_rate_control(c, e->name_, e->rc_, e->q_);
  set_gpu(c->priv_data, e->name_, e->gpu_);
  int ret = avcodec_open2(c, codec, nullptr);
  if (ret < 0) {
    log_error("avcodec_open2 failed, ret = " + av_err_text(ret) + ", name: " + e->name_);
    return false;
  }
  return true;
}

// FFmpeg 5.1's libx265 and libvpx wrappers never read a changed bit_rate: such an encoder is
// reopened with the new bitrate (its next frame is a key frame).
bool needs_reopen_for_bitrate(std::string_view name) {
  return name == "libx265" || contains(name, "libvpx");
}

// Replaces the codec context by one with the new bitrate; frame_ and packet_ are kept. Returns 0
// on success and -1 otherwise, in which case the encoder either runs at the old bitrate or has no
// context.
int reopen_with_bitrate(FFmpegRamEncoder* e, int bitrate_kbps) {
  // Looked up before anything is freed, so that a failed lookup leaves the running encoder as it
  // was.
  const AVCodec* codec = avcodec_find_encoder_by_name(e->name_.c_str());
  if (!codec) return -1;
  avcodec_free_context(&e->codec_ctx_);
  e->codec_ctx_ = avcodec_alloc_context3(codec);
  if (!e->codec_ctx_) {
    log_error("Could not allocate video codec context");
    return -1;
  }
  int old = e->bitrate_kbps_;
  // configure_and_open reads the bitrate from this field, so it has to change first and is put
  // back if the open fails.
  e->bitrate_kbps_ = bitrate_kbps;
  if (!configure_and_open(e, codec)) {
    e->bitrate_kbps_ = old;
    avcodec_free_context(&e->codec_ctx_);
    e->codec_ctx_ = avcodec_alloc_context3(codec);
    if (e->codec_ctx_ && configure_and_open(e, codec)) return -1;  // still runs at the old rate
    // A context that never opened would fail every later frame: none is kept, and the encoder
    // reports itself closed so that its owner replaces it.
    avcodec_free_context(&e->codec_ctx_);
    log_error("encoder closed: it could not be reopened, name: " + e->name_);
    return -1;
  }
  return 0;
}

// Builds everything an encoder needs, in dependency order: device, surface pool, surface, input
// frame, packet, codec. On failure it returns false and leaves what it has built to the
// destructor; the caller must delete the encoder.
bool open_encoder(FFmpegRamEncoder* e, int* length) {
  const AVCodec* codec = avcodec_find_encoder_by_name(e->name_.c_str());
  if (!codec) {
    log_error("Codec " + e->name_ + " not found");
    return false;
  }
  e->codec_ctx_ = avcodec_alloc_context3(codec);
  if (!e->codec_ctx_) {
    log_error("Could not allocate video codec context");
    return false;
  }
  AVCodecContext* c = e->codec_ctx_;
  if (e->hw_device_type_ != AV_HWDEVICE_TYPE_NONE) {
    if (av_hwdevice_ctx_create(&e->hw_device_ctx_, e->hw_device_type_, nullptr, nullptr, 0) < 0) {
      log_error("av_hwdevice_ctx_create failed");
      return false;
    }
    if (set_hwframe_ctx(e) != 0) {
      log_error("set_hwframe_ctx failed");
      return false;
    }
    e->hw_frame_ = av_frame_alloc();
    if (!e->hw_frame_) {
      log_error("av_frame_alloc failed");
      return false;
    }
    // Takes the pool's only surface and holds it for the life of the encoder.
    int ret = av_hwframe_get_buffer(c->hw_frames_ctx, e->hw_frame_, 0);
    if (ret < 0) {
      log_error("av_hwframe_get_buffer failed, ret = " + av_err_text(ret));
      return false;
    }
    if (!e->hw_frame_->hw_frames_ctx) {
      log_error("hw_frame_->hw_frames_ctx is NULL");
      return false;
    }
  }
  e->frame_ = av_frame_alloc();
  if (!e->frame_) {
    log_error("Could not allocate video frame");
    return false;
  }
  e->frame_->format = e->pixfmt_;
  e->frame_->width = e->width_;
  e->frame_->height = e->height_;
  // FFmpeg allocates the planes and picks line sizes for this alignment, so they can exceed the
  // width.
  int ret = av_frame_get_buffer(e->frame_, e->align_);
  if (ret < 0) {
    log_error("av_frame_get_buffer failed, ret = " + av_err_text(ret));
    return false;
  }
  e->packet_ = av_packet_alloc();
  if (!e->packet_) {
    log_error("Could not allocate video packet");
    return false;
  }
  if (!configure_and_open(e, codec)) return false;
  // Line sizes are not requested here, since ffmpeg_ram_new copies them from frame_ itself.
  if (ffmpeg_ram_frame_layout(e->pixfmt_, e->width_, e->height_, e->align_, nullptr, e->offset_,
                              length) != 0)
    return false;
  return true;
}

// Creates and opens an encoder, or returns null after a failure. The three outputs are optional
// and written only on success; linesize and offset must have room for 8 ints. The sink is called
// without a null check, so it is required unless every packet goes through encode_packet.
FFmpegRamEncoder* ffmpeg_ram_new(const char* name, const char* mc_name, int width, int height,
                                 int pixfmt, int align, int fps, int gop, int rc, int quality,
                                 int bitrate_kbps, int q, int thread_count, int gpu, int* linesize,
                                 int* offset, int* length, RamFrameSink sink) noexcept {
  FFmpegRamEncoder* e = nullptr;
  try {
    e = new FFmpegRamEncoder;
    e->name_ = name ? name : "";
    e->mc_name_ = mc_name ? mc_name : "";
    e->width_ = width;
    e->height_ = height;
    e->pixfmt_ = pixfmt;
    e->align_ = align;
    e->fps_ = fps;
    e->gop_ = gop;
    e->rc_ = rc;
    e->quality_ = quality;
    e->bitrate_kbps_ = bitrate_kbps;
    e->q_ = q;
    e->thread_count_ = thread_count;
    e->gpu_ = gpu;
    e->frame_sink_ = sink;
    // The name alone decides whether the surface path is used; encode_frame applies the same test.
    if (contains(e->name_, "vaapi")) {
      e->hw_device_type_ = AV_HWDEVICE_TYPE_VAAPI;
      e->hw_pixfmt_ = AV_PIX_FMT_VAAPI;
    }
    int frame_length = 0;
    if (!open_encoder(e, &frame_length)) {
      delete e;
      return nullptr;
    }
    if (length) *length = frame_length;
    if (linesize) std::memcpy(linesize, e->frame_->linesize, sizeof(int) * 8);
    if (offset) std::memcpy(offset, e->offset_, sizeof e->offset_);
    return e;
  } catch (const std::exception& ex) {
    log_error(std::string{"new FFmpegRamEncoder failed, "} + ex.what());
    // e is still null if the allocation itself threw, and deleting null does nothing.
    delete e;
    return nullptr;
  } catch (...) {
    delete e;
    return nullptr;
  }
}

// Finds the line sizes, plane offsets and total length of a picture by allocating a real frame and
// reading what FFmpeg chose, so the result matches the frame_ of an encoder with the same
// arguments. Each output may be null. Returns 0 or a negative code.
int ffmpeg_ram_frame_layout(int pixfmt, int width, int height, int align, int* linesize,
                            int* offset, int* length) noexcept {
  try {
    AvFramePtr frame{av_frame_alloc()};
    if (!frame) {
      log_error("Alloc frame failed");
      return -1;
    }
    frame->format = pixfmt;
    frame->width = width;
    frame->height = height;
    int ret = av_frame_get_buffer(frame.get(), align);
    if (ret < 0) {
      log_error("av_frame_get_buffer, ret = " + av_err_text(ret));
      return ret;
    }
    if (linesize) std::memcpy(linesize, frame->linesize, sizeof(int) * 8);
    // A caller that wants only line sizes is done before the format switch, so formats unknown to
    // the switch work for it too.
    if (!offset && !length) return 0;
    int h = height;
    int ls0 = frame->linesize[0], ls1 = frame->linesize[1], ls2 = frame->linesize[2];
    int first = 0, second = 0, total = 0;
    switch (pixfmt) {
      // With height 1080 and line sizes 1920, 960 and 960, the second plane starts at 2073600, the
      // third at 2592000, and the total is 3110400.
      case AV_PIX_FMT_YUV420P:
        first = h * ls0;
        second = first + (h * ls1) / 2;
        total = second + (h * ls2) / 2;
        break;
      case AV_PIX_FMT_NV12:
      case AV_PIX_FMT_NV21:
        first = h * ls0;
        total = first + (h * ls1) / 2;
        break;
      // The chroma plane has as many rows as the luma plane; the wider NV24 rows are already in
      // ls1.
      case AV_PIX_FMT_NV16:
      case AV_PIX_FMT_NV24:
        first = h * ls0;
        total = first + h * ls1;
        break;
      case AV_PIX_FMT_YUYV422:
      case AV_PIX_FMT_UYVY422:
      case AV_PIX_FMT_YVYU422:
      case AV_PIX_FMT_RGB24:
      case AV_PIX_FMT_BGR24:
        // One plane only, so first stays 0 and the offsets are left unwritten.
        total = h * ls0;
        break;
      default:
        log_error("unsupported pixfmt" + num(pixfmt));
        return -1;
    }
    // Only offsets that exist are stored. A caller that reads the others must have cleared the
    // array beforehand.
    if (offset) {
      if (first != 0) {
        offset[0] = first;
        if (second != 0) offset[1] = second;
      }
    }
    if (length) *length = total;
    return 0;
  } catch (...) {
    return -1;
  }
}

// Encodes one picture into the sink given at creation. Returns 0 if packets were delivered and a
// negative code otherwise, AVERROR(EAGAIN) when none is ready yet. Exceptions are turned into -1
// because the function is noexcept.
int ffmpeg_ram_encode(FFmpegRamEncoder* e, const std::uint8_t* data, int length, void* user,
                      std::int64_t pts_ms) noexcept {
  if (!e) return -1;
  try {
    return encode_frame(e, data, length, user, pts_ms);
  } catch (const std::exception& ex) {
    log_error(std::string{"ffmpeg_ram_encode failed, "} + ex.what());
    return -1;
  }
}

// Works like ffmpeg_ram_encode but hands out whole packets, which the sink then owns. With a null
// sink the packets go to the frame sink.
int encode_packet(FFmpegRamEncoder* e, const std::uint8_t* data, int length, void* user,
                  std::int64_t pts_ms, RamPacketSink sink) noexcept {
  if (!e) return -1;
  // Clears the packet sink on every way out, exceptions included; otherwise a later
  // ffmpeg_ram_encode would deliver to a sink that may be gone, with the wrong user pointer.
  struct Reset {
    FFmpegRamEncoder* e;
    ~Reset() { e->packet_sink_ = nullptr; }
  } reset{e};
  try {
    e->packet_sink_ = sink;
    return encode_frame(e, data, length, user, pts_ms);
  } catch (const std::exception& ex) {
    log_error(std::string{"encode_packet failed, "} + ex.what());
    return -1;
  }
}

int ffmpeg_ram_set_bitrate(FFmpegRamEncoder* e, int bitrate_kbps) noexcept {
  if (!e) return -1;
  try {
    // Only a positive and different bitrate justifies a reopen, which discards the encoder's
    // state. An encoder left without a context by an earlier failure can come back this way, as
    // this test precedes the one for codec_ctx_.
    if (bitrate_kbps > 0 && bitrate_kbps != e->bitrate_kbps_ && needs_reopen_for_bitrate(e->name_))
      return reopen_with_bitrate(e, bitrate_kbps);
    if (!e->codec_ctx_) return -1;
    return set_context_bitrate(e->codec_ctx_, e->name_, bitrate_kbps) ? 0 : -1;
  } catch (const std::exception& ex) {
    log_error(std::string{"ffmpeg_ram_set_bitrate failed, "} + ex.what());
    return -1;
  }
}

// False for null and after a reopen that left no context, the signal for the owner to create a new
// encoder.
bool ffmpeg_ram_is_open(const FFmpegRamEncoder* e) noexcept { return e && e->codec_ctx_; }

// Only sets a flag; the next frame sent carries the request, and several requests before it count
// as one.
void ffmpeg_ram_request_keyframe(FFmpegRamEncoder* e) noexcept {
  if (e) e->force_keyframe_ = true;
}

// Releases a packet received by a packet sink. The pointer is passed by value, so the caller's
// copy dangles afterwards.
void ffmpeg_ram_free_packet(AVPacket* packet) noexcept {
  if (packet) av_packet_free(&packet);
}

void ffmpeg_ram_free(FFmpegRamEncoder* e) noexcept {
  try {
    delete e;
  } catch (const std::exception& ex) {
    log_error(std::string{"free encoder failed, "} + ex.what());
  }
}

}  // namespace

void add_ram_encoder(FfmpegApi& api) {
  api.ram_new = ffmpeg_ram_new;
  api.ram_frame_layout = ffmpeg_ram_frame_layout;
  api.ram_encode = ffmpeg_ram_encode;
  api.ram_encode_packet = encode_packet;
  api.ram_set_bitrate = ffmpeg_ram_set_bitrate;
  api.ram_request_keyframe = ffmpeg_ram_request_keyframe;
  api.ram_is_open = ffmpeg_ram_is_open;
  api.ram_free_packet = ffmpeg_ram_free_packet;
  api.ram_free = ffmpeg_ram_free;
}

}  // namespace ffmpeg
}  // namespace tessery::hwcodec
