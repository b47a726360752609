/*
 * Turns encode errors into throttled log lines: the text is mapped to a key, the throttler is
 * asked about that key, and the repeats it holds back are counted in the caller's map until a line
 * for the same key passes.
 */
#include "video/codec/encode_error_report.hpp"

#include "utils/log.hpp"

namespace tessery::video::codec {
namespace {

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string encode_error_throttle_key(std::string_view t) {
  if (!has(t, "FFmpeg HW encode failed")) return "encode_" + std::string{t};
  // The step tests with eagain must precede the broader ones: a text with "avcodec_send_frame
  // failed" and ret=-11 gives encode_ffmpeg_hw_send_frame_eagain, while with ret=-5 it falls
  // through to encode_ffmpeg_hw_send_frame.
  bool eagain = has(t, "ret=-11");
  if (has(t, "avcodec_send_packet failed") && eagain) return "encode_ffmpeg_hw_send_packet_eagain";
  if (has(t, "avcodec_send_frame failed") && eagain) return "encode_ffmpeg_hw_send_frame_eagain";
  if (has(t, "avcodec_receive_packet failed") && eagain) return "encode_ffmpeg_hw_receive_packet_eagain";
  if (has(t, "Resource temporarily unavailable")) return "encode_ffmpeg_hw_eagain";
  if (has(t, "avcodec_send_packet failed")) return "encode_ffmpeg_hw_send_packet";
  if (has(t, "avcodec_send_frame failed")) return "encode_ffmpeg_hw_send_frame";
  if (has(t, "avcodec_receive_packet failed")) return "encode_ffmpeg_hw_receive_packet";
  return "encode_ffmpeg_hw";
}

void report_encode_error(utils::LogThrottler& throttler,
                         std::unordered_map<std::string, std::uint64_t>& suppressed,
                         const AppError& error) {
  auto text = error.message();
  auto key = encode_error_throttle_key(text);
  auto log = utils::get_logger("tessery::video::pipeline");
  if (throttler.should_log(key)) {
    std::uint64_t count = 0;
    if (auto it = suppressed.find(key); it != suppressed.end()) {
      count = it->second;
      // Erased so the next run of repeats counts from zero: after five are held back, one line
      // reports 5 and the count starts anew.
      suppressed.erase(it);
    }
    if (count > 0)
      log->error("Encoding failed: {} (suppressed {} repeats)", text, count);
    else
      log->error("Encoding failed: {}", text);
  } else {
    auto& count = suppressed[key];
    // Stops at the maximum, since a wrap to 0 would lose the repeat count.
    if (count != UINT64_MAX) ++count;
  }
}

}  // namespace tessery::video::codec
