/*
 * Takes one captured frame through to encoded packets. With use_ffmpeg_hw set, JPEG bytes go
 * straight to the transcoder; otherwise the frame is decoded or compacted, converted if a
 * converter is present, and handed to the VideoEncoder. Both paths end in the same wrap step,
 * which stamps packets with the time taken at entry and a number from the shared sequence counter.
 * The shared PipelineFrameState also brings keyframe requests in and carries the H.264 profile
 * out.
 */
#include "video/codec/encode_step.hpp"

#include "utils/log.hpp"
#include "video/codec/h264_bitstream.hpp"

#include <fmt/format.h>

#include <limits>

namespace tessery::video::codec {
namespace {

std::shared_ptr<utils::Logger> logger() { return utils::get_logger("tessery::video::codec::encode"); }

std::uint64_t now_us() {
  // The base is fixed by the first call in the process, so these times only mean something
  // relative to each other.
  static const auto base = std::chrono::steady_clock::now();
  auto d = std::chrono::steady_clock::now() - base;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Milliseconds since the pipeline's first frame, which itself gets 0. With a start of 5000 us and
// now at 38400 us, 33400 / 1000 gives 33.
std::int64_t pts_ms_of(PipelineFrameState& p) {
  auto now = now_us();
  auto elapsed = [now](std::uint64_t start) -> std::int64_t {
    std::int64_t d = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(start);
    return d;
  };
  std::int64_t e;
  std::uint64_t start = p.start_time_us.load();
  if (start != 0) {
    e = elapsed(start);
  } else {
    std::uint64_t expected = 0;
    // A base of 0 would read as "not set": the first frame of the process takes 1 us.
    std::uint64_t mine = now == 0 ? 1 : now;
    // Only one caller can replace the 0. A loser finds the winner's start in expected, so both
    // measure from the same base.
    e = p.start_time_us.compare_exchange_strong(expected, mine) ? 0 : elapsed(expected);
  }
  return e / 1000;
}

void publish_h264_profile(PipelineFrameState& p, std::span<const std::uint8_t> au) {
  auto [sps, pps] = extract_h264_parameter_sets(au);
  // The three bytes after the NAL header become six hex digits: an SPS starting 67 42 e0 1f gives
  // 42e01f. Without a usable SPS the last published value stays.
  if (!sps || sps->size() < 4) return;
  auto id = fmt::format("{:02x}{:02x}{:02x}", (*sps)[1], (*sps)[2], (*sps)[3]);
  if (p.h264_profile.borrow() != id) p.h264_profile.send(std::move(id));
}

}  // namespace

std::chrono::milliseconds frame_duration(std::uint32_t fps) {
  // Integer division drops the fraction: 30 fps gives 33 ms, and rates above 1000 give 0.
  return std::chrono::milliseconds{fps == 0 ? 0 : 1000 / fps};
}

// Expects Annex-B data. The bytes 00 00 00 01 40 01 0c 00 00 01 42 01 give [(32, 3), (33, 2)]: the
// type is the six bits above the lowest one of the first header byte, and sizes leave out the
// start code.
std::string h265_nal_summary(std::span<const std::uint8_t> d) {
  std::string out = "[";
  bool first = true;
  const std::size_t n = d.size();
  auto code4 = [&](std::size_t i) { return i + 4 <= n && !d[i] && !d[i + 1] && !d[i + 2] && d[i + 3] == 1; };
  auto code3 = [&](std::size_t i) { return i + 3 <= n && !d[i] && !d[i + 1] && d[i + 2] == 1; };
  std::size_t p = 0;
  while (p < n) {
    std::size_t begin;
    if (code4(p)) begin = p + 4;
    else if (code3(p)) begin = p + 3;
    else {
      ++p;
      continue;
    }
    // A start code at the very end has no header byte to read.
    if (begin >= n) break;
    std::size_t end = n;
    for (std::size_t j = begin + 1; j + 3 <= n; ++j)
      if (code3(j) || code4(j)) {
        end = j;
        break;
      }
    out += fmt::format("{}({}, {})", first ? "" : ", ", (d[begin] >> 1) & 0x3f, end - begin);
    first = false;
    p = end;
  }
  return out + "]";
}

Result<std::vector<EncodedFrame>> encode_pipeline_frame(PipelineFrameState& pipeline,
                                                        FrameEncoderState& state,
                                                        const RawFrame& frame,
                                                        std::uint64_t frame_number) {
  auto log = logger();
  const std::int64_t pts_ms = pts_ms_of(pipeline);
  const auto duration = frame_duration(state.fps);
  std::vector<EncodedFrame> out;
  // fetch_add returns the old value, so adding 1 numbers the first packet 1. Packets of one frame
  // share pts_ms and duration but not the sequence; capture_us stays 0 here.
  auto wrap = [&](SharedBytes data, bool key) {
    out.push_back(EncodedFrame{duration, std::move(data), pts_ms,
                               pipeline.packet_sequence.fetch_add(1) + 1, key, state.codec});
  };

  if (state.use_ffmpeg_hw) {
    // Capture drivers name the same JPEG pictures either way: the transcoder takes both.
    if (state.input_format != PixelFormat::Mjpeg && state.input_format != PixelFormat::Jpeg)
      return fail(AppError::video("FFmpeg HW pipeline requires MJPEG input"));
    if (!state.ffmpeg_hw) return fail(AppError::video("FFmpeg HW pipeline not initialized"));
    // exchange reads and clears in one step, so a request set by another thread at the same moment
    // is not lost. A frame refused by the two checks above leaves the request pending.
    if (pipeline.keyframe_requested.exchange(false)) {
      hwcodec::ffmpeg_hw_mjpeg_h26x_request_keyframe(state.ffmpeg_hw.get());
      log->debug("[Pipeline] FFmpeg HW keyframe requested");
    }
    // The transcoder takes the size as an int, so a larger one is refused before the cast.
    if (frame.data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return fail(AppError::video("FFmpeg HW encode failed: JPEG too large"));
    std::vector<hwcodec::HwPacket> packets;
    int ret = hwcodec::ffmpeg_hw_mjpeg_h26x_encode(state.ffmpeg_hw.get(), frame.data.data(),
                                                   static_cast<int>(frame.data.size()), pts_ms,
                                                   &packets);
    if (ret < 0)
      return fail(AppError::video("FFmpeg HW encode failed: " + hwcodec::hwcodec_last_error()));
    for (auto& p : packets) wrap(std::move(p.data), p.key != 0);
    return out;
  }

  std::span<const std::uint8_t> data = frame.data;
  // Declared at this level because data may point into it until the encoder has read the frame.
  std::optional<std::vector<std::uint8_t>> compacted;
  if (state.input_format == PixelFormat::Mjpeg || state.input_format == PixelFormat::Jpeg) {
    if (!state.mjpeg_decoder) return fail(AppError::video("MJPEG decoder not initialized"));
    auto decoded = state.mjpeg_decoder->decode(data);
    if (!decoded) {
      log->warn("Dropping undecodable MJPEG frame before encode: {}", decoded.error().message());
      // An undecodable picture is no error for the caller: it gets an empty list, and a pending
      // keyframe request waits for the next frame.
      return out;
    }
    data = *decoded;
  } else {
    // Converters read at their own size: a frame of another size is refused, not misread.
    auto& conv = state.use_yuv420p ? state.yuv420p_converter : state.nv12_converter;
    // A width or height of 0 counts as unknown and skips the size check.
    if (conv && frame.width != 0 && frame.height != 0 &&
        (frame.width != conv->width() || frame.height != conv->height()))
      return fail(AppError::video(fmt::format("Frame size {}x{} does not match the encoder's {}x{}",
                                              frame.width, frame.height, conv->width(),
                                              conv->height())));
    auto c = compact_strided_frame(frame.format, data, frame.width, frame.height, frame.stride);
    if (!c) return fail(std::move(c.error()));
    compacted = std::move(*c);
    if (compacted) data = *compacted;
  }

  if (state.codec == EncoderFormat::H265 && frame_number % 30 == 1)
    log->debug("[Pipeline-H265] Processing frame #{}: input_size={}, pts_ms={}", frame_number,
               data.size(), pts_ms);
  if (!state.encoder) return fail(AppError::video("Encoder not initialized"));
  if (pipeline.keyframe_requested.exchange(false)) {
    state.encoder->request_keyframe();
    log->debug("[Pipeline] Keyframe will be generated for this frame");
  }
  auto& converter = state.use_yuv420p ? state.yuv420p_converter : state.nv12_converter;
  if (converter) {
    auto converted = converter->convert(data);
    if (!converted)
      return fail(AppError::video(fmt::format("{} conversion failed: {}",
                                              state.use_yuv420p ? "YUV420P" : "NV12",
                                              converted.error().message())));
    data = *converted;
  }

  auto packets = state.encoder->encode(data, pts_ms);
  if (!packets) {
    if (state.codec == EncoderFormat::H265)
      log->error("[Pipeline-H265] Encode error at frame #{}: {}", frame_number, packets.error().message());
    return fail(std::move(packets.error()));
  }
  if (packets->empty()) {
    if (state.codec == EncoderFormat::H265)
      log->warn("[Pipeline-H265] Encoder returned no frames for frame #{}", frame_number);
    else
      log->trace("Encoder returned no frames for input frame #{} ({})", frame_number,
                 display_name(state.codec));
    return out;
  }
  for (auto& p : *packets) {
    bool key = p.key == 1;
    // Taken before p.data is moved into the output, because the profile and NAL reports below
    // still read the bytes.
    auto bytes = p.data;
    wrap(std::move(p.data), key);
    if (state.codec == EncoderFormat::H264) {
      publish_h264_profile(pipeline, bytes.span());
    } else if (state.codec == EncoderFormat::H265 && (key || frame_number % 30 == 1)) {
      log->debug("[Pipeline-H265] Encoded frame #{}: output_size={}, keyframe={}, sequence={}",
                 frame_number, bytes.size(), key, out.back().sequence);
      if (key) log->debug("[Pipeline-H265] Keyframe NAL types: {}", h265_nal_summary(bytes.span()));
    }
  }
  return out;
}

}  // namespace tessery::video::codec
