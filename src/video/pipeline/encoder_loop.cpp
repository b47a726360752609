#include "utils/asio.hpp"
#include "utils/log.hpp"
#include "utils/throttle.hpp"
#include "video/codec/encode_error_report.hpp"
#include "video/pipeline/shared_pipeline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <unordered_map>

namespace tessery::video::pipeline {
namespace {

auto logger() {
  static auto l = utils::get_logger("tessery::video::pipeline::encoder");
  return l;
}

void apply_command(EncoderState& state, const PipelineCommand& command) {
  Result<void> result;
  if (state.use_ffmpeg_hw && state.ffmpeg_hw) {
    if (hwcodec::ffmpeg_hw_mjpeg_h26x_reconfigure(state.ffmpeg_hw.get(), command.bitrate_kbps,
                                                  command.gop) != 0)
      result = fail(AppError::video(
          fmt::format("FFmpeg HW reconfigure failed: {}", hwcodec::hwcodec_last_error())));
  } else if (state.encoder) {
    if (command.bitrate_kbps > 0)
      result = state.encoder->set_bitrate(static_cast<std::uint32_t>(command.bitrate_kbps));
  }
  if (!result) logger()->error("Failed to apply pipeline command: {}", result.error().message());
}

/// Hands one frame to every open subscriber without ever waiting for one. A subscriber whose
/// places are full loses the frame, gets nothing until the next key frame (its decoder could not
/// use the frames in between) and asks for that key frame once.
void fan_out(detail::PipelineCore& p, const EncodedFramePtr& frame) {
  std::vector<std::shared_ptr<detail::Subscriber>> list;
  {
    std::shared_lock lock(p.subscribers_mutex);
    list = p.subscribers;
  }
  bool any_closed = false;
  for (const auto& s : list) {
    if (s->lagging && !frame->keyframe) {
      s->dropped.fetch_add(1);
      continue;
    }
    switch (s->sender.try_send(EncodedFramePtr(frame))) {
      case utils::SendStatus::sent:
        s->lagging = false;
        break;
      case utils::SendStatus::full:
        s->dropped.fetch_add(1);
        if (!s->lagging) {
          s->lagging = true;
          p.frame_state.keyframe_requested.store(true);
          logger()->debug("Subscriber channel full, frame {} dropped; key frame requested",
                          frame->sequence);
        }
        break;
      default:
        any_closed = true;
        break;
    }
  }
  if (any_closed) {
    std::unique_lock lock(p.subscribers_mutex);
    std::erase_if(p.subscribers, [](const auto& s) { return s->sender.is_closed(); });
  }
}

asio::awaitable<void> encoder_loop(EncoderThreadContext ctx) {
  auto& p = *ctx.pipeline;
  auto& clock = *p.env.clock;
  // The receiver was made by the start, before the capture thread ran: a frame published before
  // this coroutine first runs still counts as a change and is encoded.
  std::uint64_t last_encoded = 0;
  std::uint64_t frame_number = 0;
  std::uint64_t emitted = 0;
  auto window_start = clock.now();
  std::uint64_t window_count = 0;
  utils::LogThrottler throttler(std::chrono::seconds(5));
  std::unordered_map<std::string, std::uint64_t> suppressed;

  while (p.running_flag.load()) {
    bool changed = co_await ctx.frames.changed();
    if (!changed || !p.running_flag.load()) break;
    if (p.open_subscribers() == 0) continue;

    std::shared_ptr<const CapturedFrame> frame;
    std::uint64_t number = 0;
    {
      std::shared_lock lock(p.slot_mutex);
      frame = p.latest_frame;
      number = p.latest_number;
    }
    // A frame that landed in the slot before its wake-up was taken on the previous turn: the
    // wake-up alone must not encode it a second time.
    if (!frame || number == last_encoded) continue;
    last_encoded = number;

    while (auto command = ctx.commands.try_recv()) apply_command(ctx.state, *command);
    if (ctx.state.encoder && ctx.state.encoder->closed()) {
      // Every later frame would fail: the pipeline stops with the error, and its owner's
      // recovery builds a new one.
      const auto text = fmt::format("The {} encoder closed after a bitrate change",
                                    ctx.state.encoder->codec_name());
      logger()->error("{}", text);
      p.set_last_error(text);
      p.mark_stopped();
      break;
    }

    ++frame_number;
    codec::RawFrame raw{codec::byte_view(frame->buffer->bytes), frame->width, frame->height,
                        frame->stride, frame->format};
    auto encode_started = clock.now();
    auto encoded = codec::encode_pipeline_frame(p.frame_state, ctx.state, raw, frame_number);
    if (p.env.on_frame_encoded && encoded && !encoded->empty())
      p.env.on_frame_encoded({frame->captured_at, encode_started, clock.now(),
                              encoded->front().sequence, encoded->size()});
    const auto capture_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                frame->captured_at.time_since_epoch())
                                .count();
    frame.reset();
    if (!encoded) {
      codec::report_encode_error(throttler, suppressed, encoded.error());
    } else {
      for (auto& e : *encoded) {
        e.capture_us = capture_us;
        fan_out(p, std::make_shared<const EncodedFrame>(std::move(e)));
        ++emitted;
        ++window_count;
      }
    }

    auto now = clock.now();
    auto elapsed = std::chrono::duration<float>(now - window_start);
    if (elapsed >= std::chrono::seconds(1)) {
      float fps = static_cast<float>(window_count) / elapsed.count();
      window_start = now;
      {
        std::lock_guard lock(p.stats_mutex);
        p.current_fps = fps;
      }
      logger()->trace("Shared pipeline processed {} input frames, emitted {} encoded frames",
                      frame_number, emitted);
      window_count = 0;
    }
  }
  std::unique_lock lock(p.command_mutex);
  p.command_sender.reset();
}

}  // namespace

void run_encoder_loop(EncoderThreadContext context) {
  auto core = context.pipeline;
  asio::io_context io;
  asio::co_spawn(io, encoder_loop(std::move(context)), [core](std::exception_ptr e) {
    if (!e) return;
    // A pipeline without its encoder would keep the device for nothing.
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger()->error("Encoder thread failed: {}", ex.what());
    } catch (...) {
      logger()->error("Encoder thread failed");
    }
    core->mark_stopped();
  });
  io.run();
}

}  // namespace tessery::video::pipeline
