#pragma once

#include "error.hpp"
#include "hwcodec/hw_transcoder.hpp"
#include "utils/watch.hpp"
#include "video/codec/pixel_converter.hpp"
#include "video/codec/video_encoder.hpp"
#include "video/pixel_format.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessery::video::codec {

/// One encoded access unit, shared read-only by every subscriber.
struct EncodedFrame {
  std::chrono::milliseconds duration{0};
  SharedBytes data;
  std::int64_t pts_ms = 0;
  std::uint64_t sequence = 0;  // one per packet of the pipeline, from 1
  bool keyframe = false;
  EncoderFormat codec = EncoderFormat::H264;
  /// When the picture was captured, in microseconds of the monotonic clock (0: unknown); RTP
  /// time stamps and latency figures come from it.
  std::int64_t capture_us = 0;
};

/// What the encoding step shares with the rest of the pipeline (any thread).
struct PipelineFrameState {
  std::atomic<bool> keyframe_requested{false};
  std::atomic<std::uint64_t> packet_sequence{0};
  std::atomic<std::uint64_t> start_time_us{0};  // 0: no frame encoded yet
  utils::WatchSender<std::optional<std::string>> h264_profile;
};

struct TranscoderFree {
  void operator()(hwcodec::HwTranscoder* h) const noexcept { hwcodec::ffmpeg_hw_mjpeg_h26x_free(h); }
};
using TranscoderPtr = std::unique_ptr<hwcodec::HwTranscoder, TranscoderFree>;

/// The encoder side of one pipeline, owned by its encoder thread alone.
struct FrameEncoderState {
  bool use_ffmpeg_hw = false;
  TranscoderPtr ffmpeg_hw;
  std::unique_ptr<VideoEncoder> encoder;
  std::optional<MjpegDecoder> mjpeg_decoder;
  bool use_yuv420p = false;
  std::optional<PixelConverter> yuv420p_converter;
  std::optional<PixelConverter> nv12_converter;
  std::uint32_t fps = 30;
  EncoderFormat codec = EncoderFormat::H264;
  PixelFormat input_format = PixelFormat::Mjpeg;
};

/// A captured frame as the step reads it.
struct RawFrame {
  std::span<const std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per line of the first plane
  PixelFormat format = PixelFormat::Mjpeg;
};

/// The capture side's byte buffers as the step reads them.
inline std::span<const std::uint8_t> byte_view(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

/// Duration of one frame at `fps` (0 when the rate is unknown).
std::chrono::milliseconds frame_duration(std::uint32_t fps);

/// Decodes, compacts, converts and encodes one frame; the list may be empty. `frame_number` is
/// the 1-based count of frames handed to the step. Runs on the encoder thread only.
Result<std::vector<EncodedFrame>> encode_pipeline_frame(PipelineFrameState& pipeline,
                                                        FrameEncoderState& state,
                                                        const RawFrame& frame,
                                                        std::uint64_t frame_number);

/// The NAL types and sizes of an H.265 access unit, as "[(32, 24), (33, 42)]".
std::string h265_nal_summary(std::span<const std::uint8_t> access_unit);

}  // namespace tessery::video::codec
