/*
 * Proves that a named encoder really delivers data by feeding it a few synthetic frames.
 * run_self_test starts self_test_encoder on a worker thread, which picks the encoder class for the
 * codec, calls the shared template and sends the outcome through a promise. The caller waits on
 * the matching future up to a deadline, then joins the worker or lets it go.
 */
#include "video/codec/self_test.hpp"

#include "video/codec/encoders.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace tessery::video::codec {
namespace {

template <class Encoder, class Config>
Result<void> run(const Config& config, const std::string& name, std::uint32_t width,
                 std::uint32_t height, bool request_key) {
  auto created = Encoder::create(config, name);
  if (!created) return fail(std::move(created.error()));
  auto& encoder = **created;
  if (request_key) encoder.request_keyframe();
  std::uint64_t p = static_cast<std::uint64_t>(static_cast<std::uint32_t>(width * height));
  // NV12 needs a full luma plane plus half as much chroma: 1280x720 gives 921600 + 460800 =
  // 1382400 bytes. The encoder may ask for a longer buffer, and the larger size wins.
  std::size_t length = std::max<std::size_t>(p + p / 2, static_cast<std::size_t>(encoder.buffer_length()));
  // 128 is neutral chroma and 16 is black luma in limited range, so only the first p bytes are
  // overwritten.
  std::vector<std::uint8_t> frame(length, 128);
  std::memset(frame.data(), 16, p);
  // Timestamps in milliseconds, about 30 frames a second. An encoder may hold back its first
  // frames, so an empty result just leads to the next one.
  for (std::int64_t pts : {0, 33, 66}) {
    auto packets = encoder.encode_raw(frame, pts);
    if (!packets) return fail(std::move(packets.error()));
    if (std::any_of(packets->begin(), packets->end(), [](auto& pk) { return !pk.data.empty(); }))
      return {};
  }
  return fail(AppError::video("Encoder produced no output after multiple frames"));
}

}  // namespace

// The upper bounds are inclusive: 1920 gives 8000, 1921 gives 12000.
std::uint32_t self_test_bitrate_kbps(std::uint32_t width) {
  if (width <= 1280) return 4000;
  if (width <= 1920) return 8000;
  if (width <= 2560) return 12000;
  return 20000;
}

void self_test_encoder(std::promise<Result<void>> result, std::string name, std::uint32_t width,
                       std::uint32_t height, EncoderFormat codec) {
  Result<void> outcome;
  try {
    auto bitrate = self_test_bitrate_kbps(width);
    auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
    switch (codec) {
      case EncoderFormat::H264:
        // A key frame is requested for H.264 and H.265 only, as the VP8 and VP9 encoders ignore
        // the request.
        outcome = run<H264Encoder>(H264Config{w, h, bitrate, 30, 30, H26xInputFormat::Nv12}, name,
                                   width, height, true);
        break;
      case EncoderFormat::H265:
        outcome = run<H265Encoder>(H265Config{w, h, bitrate, 30, 30, H26xInputFormat::Nv12}, name,
                                   width, height, true);
        break;
      case EncoderFormat::VP8:
        outcome = run<VP8Encoder>(VP8Config{w, h, bitrate, 30, 30, VpxInputFormat::Nv12}, name,
                                  width, height, false);
        break;
      case EncoderFormat::VP9:
        outcome = run<VP9Encoder>(VP9Config{w, h, bitrate, 30, 30, VpxInputFormat::Nv12}, name,
                                  width, height, false);
        break;
    }
  } catch (const std::exception& e) {
    outcome = fail(AppError::video(e.what()));
  }
  try {
    result.set_value(std::move(outcome));
  } catch (const std::future_error&) {
  }
}

Result<void> run_self_test(std::string name, std::uint32_t width, std::uint32_t height,
                           EncoderFormat codec, std::chrono::milliseconds deadline) {
  std::promise<Result<void>> promise;
  auto future = promise.get_future();
  std::thread worker;
  try {
    // std::thread stores its own copies of the arguments, so a detached worker uses nothing from
    // this call's stack.
    worker = std::thread{self_test_encoder, std::move(promise), std::move(name), width, height, codec};
  } catch (const std::system_error& e) {
    return fail(AppError::video(e.what()));
  }
  if (future.wait_for(deadline) != std::future_status::ready) {
    worker.detach();  // finishes on its own; its result goes nowhere
    return fail(AppError::video("Encoder self-test timed out"));
  }
  // The result is already set here, so the join waits only for the worker's last steps.
  worker.join();
  return future.get();
}

}  // namespace tessery::video::codec
