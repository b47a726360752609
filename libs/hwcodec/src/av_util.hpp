/*
 * Helpers for code that calls FFmpeg directly: error text, a substring test for encoder names, and
 * owning pointers that release FFmpeg objects when they leave scope.
 */
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <memory>
#include <string>
#include <string_view>

namespace tessery::hwcodec {

/// FFmpeg's description of an error code, as av_strerror writes it into 64 bytes.
inline std::string av_err_text(int code) {
  // Zero-filled so the result is a terminated string whatever av_strerror writes.
  char buffer[64] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

inline bool contains(std::string_view name, std::string_view word) {
  return name.find(word) != std::string_view::npos;
}

// FFmpeg's free functions take the address of a pointer and null it. The deleter passes its own
// by-value copy, so that write touches nothing the unique_ptr holds.
struct AvPacketFree {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct AvFrameFree {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct AvCodecContextFree {
  void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct AvBufferUnref {
  void operator()(AVBufferRef* b) const noexcept { av_buffer_unref(&b); }
};
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextFree>;
using AvBufferPtr = std::unique_ptr<AVBufferRef, AvBufferUnref>;

}  // namespace tessery::hwcodec
