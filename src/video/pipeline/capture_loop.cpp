/*
 * Runs the capture thread of a video pipeline: it takes frames from a device stream, checks them
 * and puts the newest into a shared slot, then bumps a counter that signals it. The loop turns on
 * whether a stream is held: without one a pass first tries to open it, and most error cases simply
 * drop it so that the next pass re-opens. poll_no_signal can sit between the two and wait for the
 * bridge to lock. A re-open with another geometry ends the loop, because the encoder was built for
 * the old one.
 */
#include "utils/log.hpp"
#include "utils/throttle.hpp"
#include "video/capture/frame_capture.hpp"
#include "video/device/dv_timings.hpp"
#include "video/pipeline/capture_errors.hpp"
#include "video/pipeline/shared_pipeline.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

namespace tessery::video::pipeline {
namespace {

using namespace std::chrono_literals;

auto logger() {
  static auto l = utils::get_logger("tessery::video::pipeline::capture");
  return l;
}

constexpr std::uint32_t kMinFrameBytes = 128;
constexpr auto kGracePeriod = 3s;
constexpr auto kGraceTick = 5ms;
constexpr auto kReopenDelay = 500ms;
// The loop gives up when the count exceeds this, so on the 60th failure in a row. Counted from
// zero, that is 59 waits of 500 ms, about 30 s plus the time the opens take.
constexpr std::uint32_t kMaxNoSignalReopens = 59;
constexpr auto kPollInterval = 500ms;
constexpr auto kPollLimit = 20s;

// Stops at the maximum, because a wrap to 0 would restart the failure limit and the log rhythm.
void saturating_inc(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

/// A JPEG starts with SOI; some sources pad or cut the EOI marker, so those endings pass too.
bool valid_jpeg(const std::vector<std::byte>& b) {
  auto at = [&](std::size_t i) { return std::to_integer<std::uint8_t>(b[i]); };
  // The size test must come first, as at() does not check its index.
  if (b.size() < 2 || at(0) != 0xFF || at(1) != 0xD8) return false;
  auto a = at(b.size() - 2);
  auto z = at(b.size() - 1);
  // Accepts FF D9, D9 00 and 00 00 as the last two bytes. A picture that ends in FF D9 and one
  // zero passes by the second pair, one with two or more zeros by the third.
  return (a == 0xFF && z == 0xD9) || (a == 0xD9 && z == 0x00) || (a == 0x00 && z == 0x00);
}

CaptureGeometry geometry_of(const CaptureStream& s) { return {s.width(), s.height(), s.format()}; }

}  // namespace

// Blocks the capture thread until the bridge locks, the time limit passes or running_flag drops.
// It returns no result, since the caller goes on to re-open the capture either way and that open
// decides. At one round per 500 ms within 20 s there are about 40 probes at most, fewer when the
// probes take long themselves. Subscribers are not counted meanwhile, so the grace period cannot
// start before it returns.
void poll_no_signal(const std::optional<std::pair<std::string, std::optional<CsiBridgeKind>>>& subdev,
                    detail::PipelineCore& p) {
  if (!subdev) return;
  auto& clock = *p.env.clock;
  const auto& platform = *p.env.platform;
  const auto kind = subdev->second.value_or(CsiBridgeKind::Unknown);
  const auto deadline = clock.now() + kPollLimit;
  std::uint32_t attempts = 0;
  const auto& loss = *p.env.signal_loss;
  logger()->log(loss.retry_level(utils::LogLevel::info),
                "No-signal poll: scanning subdev {} every {} ms (max {})", subdev->first,
                kPollInterval.count(), "20s");
  while (p.running_flag.load()) {
    // Checked only between rounds, so a probe already under way can run past the deadline.
    if (clock.now() >= deadline) {
      logger()->log(loss.retry_level(utils::LogLevel::info),
                    "No-signal poll: stopped after {} ({} attempts)", "20s", attempts);
      return;
    }
    // The node is opened afresh in each round, so one that is missing for a while is picked up
    // again. A failed open does not raise attempts, but the deadline still applies.
    auto fd = v4l2::Fd::open(platform.backend(), subdev->first, O_RDWR);
    if (!fd) {
      logger()->debug("No-signal poll: open subdev {} failed: {}", subdev->first,
                      std::system_category().message(fd.error()));
      clock.sleep_for(kPollInterval);
      continue;
    }
    auto status = probe_dv_timings_threaded(*fd, kind, platform.dv_probe_timeout);
    // Without a result the signal state is unknown, so the round is counted but no event is sent.
    if (!status) {
      saturating_inc(attempts);
      logger()->debug("No-signal poll: attempt {} — probe ioctl timed out", attempts);
    } else if (status->is_locked()) {
      logger()->log(loss.retry_level(utils::LogLevel::info),
                    "No-signal poll: locked {}x{} @ {} Hz — proceeding to capture re-open",
                    status->mode->width, status->mode->height, status->mode->pixelclock);
      return;
    } else {
      saturating_inc(attempts);
      auto s = no_signal_status(status->kind);
      // Thins out the log to attempts 1, 8, 16 and so on; the event below is sent each time
      // regardless.
      if (attempts == 1 || attempts % 8 == 0)
        logger()->debug("No-signal poll: attempt {} — still {}", attempts, debug_name(s));
      p.notify({"no_signal", std::string(reason_key(s)), 550});
    }
    clock.sleep_for(kPollInterval);
  }
}

// Every way out passes mark_stopped: directly on a hard error or a geometry mismatch at the first
// open, otherwise after the loop.
void run_capture_loop(CaptureThreadContext ctx) {
  auto& p = *ctx.pipeline;
  auto& clock = *p.env.clock;
  const auto& platform = *p.env.platform;
  auto& loss = *p.env.signal_loss;
  auto& log = *logger();
  const CaptureGeometry wanted{ctx.width, ctx.height, ctx.format};
  // Shared by the first open and all re-opens, so they ask for the same mode. A buffer count of 0
  // is raised to 1.
  auto open = [&] {
    return open_capture_stream(ctx.device_path, ctx.width, ctx.height, ctx.format, ctx.fps,
                               std::max<std::uint32_t>(ctx.buffer_count, 1), ctx.subdev, platform);
  };

  std::unique_ptr<CaptureStream> stream = std::move(ctx.stream);
  // None after a first open without signal: the next open is then held against the encoder's.
  std::optional<CaptureGeometry> current;
  if (stream) {
    // A stream handed in is not compared with the wanted geometry; its own becomes the reference
    // for later re-opens.
    current = geometry_of(*stream);
  } else {
    auto opened = open();
    if (!opened) {
      // Only a missing signal is worth waiting for at this point. Any other error ends the thread
      // before the loop starts.
      if (opened.error().kind() != AppError::Kind::capture_no_signal) {
        logger()->warn("Failed to open capture stream: {}", opened.error().message());
        p.mark_stopped();
        return;
      }
      logger()->debug("Capture stream open reports no signal ({}) — pipeline will retry",
                      opened.error().text());
      loss.lost(log, clock.now(),
                fmt::format("the capture open reports {}", opened.error().text()));
      // The reason travels as the error's text; a text that is no known key is reported as
      // "no_signal".
      p.notify({"no_signal", std::string(reason_key(signal_status_from_reason(opened.error().text()))),
                500});
    } else if (geometry_of(*opened) != wanted) {
      auto got = geometry_of(*opened);
      logger()->info(
          "First capture open negotiated {}x{} {} but encoder expects {}x{} {} — stopping for "
          "dimension resync",
          got.width, got.height, pixel_format_debug_name(got.format), wanted.width, wanted.height,
          pixel_format_debug_name(wanted.format));
      p.notify({"device_busy", "config_changing", std::nullopt});
      // Stored before mark_stopped, so the negotiated geometry is already in place when the
      // pipeline is marked as stopped.
      p.set_geometry(got);
      p.mark_stopped();
      return;
    } else {
      stream = std::make_unique<CaptureStream>(std::move(*opened));
      current = wanted;
    }
  }

  utils::LogThrottler error_throttle(5s);
  utils::LogThrottler invalid_throttle(5s);
  std::unordered_map<std::string, std::uint64_t> suppressed;
  std::uint32_t failures = 0;
  // Set while nobody subscribes; holds the moment at which that was first noticed.
  std::optional<PipelineClock::time_point> grace;

  while (p.running_flag.load()) {
    // Without subscribers no frames are taken, but an open stream is kept. A subscriber who
    // arrives after 2.9 s finds it still open and clears the timer; at 3 s the loop ends.
    if (p.open_subscribers() == 0) {
      if (!grace) {
        grace = clock.now();
        logger()->trace("No subscribers, starting grace period timer");
      }
      if (clock.now() - *grace >= kGracePeriod) {
        logger()->info("No subscribers for {}s, auto-stopping video pipeline", kGracePeriod.count());
        break;
      }
      clock.sleep_for(kGraceTick);
      continue;
    }
    if (grace) logger()->trace("Subscriber connected, resetting grace period timer");
    grace.reset();

    if (!stream) {
      auto opened = open();
      if (!opened) {
        const auto& error = opened.error();
        auto cls = classify_open_error(error);
        if (cls == OpenErrorClass::no_signal) {
          auto status = signal_status_from_reason(error.text());
          logger()->debug("Capture soft-restart: still no signal ({})", debug_name(status));
          loss.lost(log, clock.now(),
                    fmt::format("the capture open reports {}", reason_key(status)));
          // Counts no-signal opens in a row, on top of time-outs left over from a stream closed
          // below.
          saturating_inc(failures);
          if (failures > kMaxNoSignalReopens) {
            logger()->log(loss.retry_level(utils::LogLevel::warn),
                          "Capture soft-restart gave up after {} attempts, stopping pipeline",
                          failures);
            break;
          }
          p.notify({"no_signal", std::string(reason_key(status)), 500});
          clock.sleep_for(kReopenDelay);
          continue;
        }
        if (cls == OpenErrorClass::device_lost) {
          logger()->error("Capture device lost during soft-restart: {}", error.message());
          p.set_last_error(error.message());
        } else {
          logger()->error("Capture soft-restart failed");
        }
        break;
      }
      auto got = geometry_of(*opened);
      // The reference outlives the dropped stream. If 1920x1080 was running and the re-open yields
      // 1280x720, the loop ends so that the encoder can be rebuilt; with the same size and format
      // it carries on.
      auto reference = current.value_or(wanted);
      if (got != reference) {
        if (!current)
          logger()->info(
              "Deferred capture open is {}x{} {} but encoder expects {}x{} {} — stopping for "
              "dimension resync",
              got.width, got.height, pixel_format_debug_name(got.format), wanted.width,
              wanted.height, pixel_format_debug_name(wanted.format));
        else
          logger()->info(
              "Capture soft-restart detected geometry change Resolution {{ width: {}, height: {} }}/{} "
              "-> Resolution {{ width: {}, height: {} }}/{}, stopping pipeline for encoder rebuild",
              reference.width, reference.height, pixel_format_debug_name(reference.format),
              got.width, got.height, pixel_format_debug_name(got.format));
        p.notify({"device_busy", "config_changing", std::nullopt});
        p.set_geometry(got);
        break;
      }
      stream = std::make_unique<CaptureStream>(std::move(*opened));
      current = got;
      failures = 0;
      logger()->log(loss.retry_level(utils::LogLevel::info),
                    "Capture stream (re)opened: {}x{} {} stride={}", got.width, got.height,
                    pixel_format_name(got.format), stream->stride());
    }

    auto buffer = ctx.pool->take();
    auto captured = capture_next_frame(*stream, buffer);
    if (!captured) {
      const auto& error = captured.error();
      auto text = error_to_string(error);
      // A break in these cases leaves only the switch. The continue after it starts the next pass,
      // which re-opens at once if the stream was dropped.
      switch (classify_capture_error(error)) {
        case CaptureErrorClass::source_change:
          logger()->info("Capture reported SOURCE_CHANGE — dropping stream for immediate re-open");
          stream.reset();
          failures = 0;
          break;
        case CaptureErrorClass::timeout: {
          saturating_inc(failures);
          std::optional<SignalStatus> probe;
          // Only a stream with a bridge sub-device can be asked whether its source is still there;
          // for others the probe stays empty.
          if (stream->subdev_fd())
            probe = probe_dv_timings_threaded(stream->subdev_fd(),
                                              stream->bridge_kind().value_or(CsiBridgeKind::Unknown),
                                              platform.dv_probe_timeout);
          if (!probe && !ctx.subdev) {
            logger()->debug("Capture timeout - no signal?");
            loss.lost(log, clock.now(), "the capture stopped delivering frames");
            // A capture dongle whose source went dark just stops delivering: the viewers hear
            // of it at the first time-out rather than after the re-open.
            p.notify({"no_signal", "uvc_capture_stall", 2000});
            // Time-outs one and two keep the stream, as the source may just be slow; the third
            // closes it.
            if (failures > 2) {
              logger()->log(
                  loss.retry_level(utils::LogLevel::warn),
                  "Capture timed out {} consecutive times, closing stream for soft-restart",
                  failures);
              // The count is kept here, unlike in the other branches, so failed opens continue
              // from 3 towards the limit.
              stream.reset();
            }
          } else if (!probe) {
            logger()->debug(
                "DV-timings probe timed out or failed — forcing stream re-open (RK628 / rkcif)");
            loss.lost(log, clock.now(), "the bridge's timings probe failed");
            // The stream goes before the poll, which opens the sub-device by its path and may
            // block for about 20 s.
            stream.reset();
            failures = 0;
            poll_no_signal(ctx.subdev, p);
          } else if (!probe->is_locked()) {
            auto key = std::string(reason_key(no_signal_status(probe->kind)));
            logger()->debug("Capture timeout probe reports no signal ({})", key);
            loss.lost(log, clock.now(), fmt::format("the bridge reports {}", key));
            p.notify({"no_signal", key, 2000});
            stream.reset();
            failures = 0;
            // With no cable the poll is skipped; the next pass tries to open directly and, while
            // that reports no signal, repeats it every 500 ms.
            if (probe->kind != SignalStatus::Kind::NoCable && ctx.subdev) poll_no_signal(ctx.subdev, p);
          } else {
            const auto& mode = *probe->mode;
            // The probe tells width and height but no pixel format, so a format change shows up
            // only when the re-open compares the full geometry.
            if (current && mode.width == current->width && mode.height == current->height) {
              logger()->info(
                  "Capture timeout but bridge is locked at {}x{} — soft-restarting capture without "
                  "encoder rebuild",
                  mode.width, mode.height);
            } else {
              logger()->info(
                  "Capture timeout probe detected geometry change {}x{} -> {}x{} — soft-restarting "
                  "capture for encoder rebuild",
                  current ? current->width : wanted.width, current ? current->height : wanted.height,
                  mode.width, mode.height);
              // Only announces the change. The new geometry is stored by the re-open branch, from
              // what the device then really negotiates.
              p.notify({"device_busy", "config_changing", std::nullopt});
            }
            stream.reset();
            failures = 0;
          }
          break;
        }
        case CaptureErrorClass::transient:
          failures = 0;
          logger()->log(loss.retry_level(utils::LogLevel::warn),
                        "Capture transient error ({}), closing stream for soft-restart", text);
          stream.reset();
          break;
        case CaptureErrorClass::usb_protocol:
          failures = 0;
          logger()->log(loss.retry_level(utils::LogLevel::warn),
                        "Capture transient error (EPROTO/-71, often UVC USB): {} — soft-restart",
                        text);
          p.notify({"no_signal", "uvc_usb_error", 2000});
          stream.reset();
          break;
        case CaptureErrorClass::device_lost:
          logger()->error("Capture device lost: {}", text);
          // Stored before mark_stopped, so the cause is there once the pipeline counts as stopped.
          // The call after the loop makes mark_stopped run a second time, which it has to
          // tolerate.
          p.set_last_error(text);
          p.mark_stopped();
          break;
        // Keeps the stream and simply tries the next frame. Since such an error can recur on every
        // pass, the log is throttled per key.
        case CaptureErrorClass::other: {
          failures = 0;
          auto key = classify_dqbuf_error(error);
          if (error_throttle.should_log(key)) {
            std::uint64_t count = 0;
            if (auto it = suppressed.find(key); it != suppressed.end()) {
              count = it->second;
              // Starts the count anew for this key. After 40 swallowed repeats the next line says
              // "suppressed 40 repeats", and the one after that counts from zero.
              suppressed.erase(it);
            }
            if (count > 0)
              logger()->error("Capture error: {} (suppressed {} repeats)", text, count);
            else
              logger()->error("Capture error: {}", text);
          } else {
            auto& n = suppressed[key];
            if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
          }
          break;
        }
      }
      continue;
    }
    // Any delivered buffer ends the run of time-outs, even one that is dropped below for its size
    // or content.
    failures = 0;

    // Anything this short is no picture of any format; it is also the only size check a JPEG
    // needs.
    if (captured->bytes_used < kMinFrameBytes) continue;
    // Only ever shrinks the buffer. Growing it would append zero bytes, and valid_jpeg would take
    // those for an accepted ending.
    buffer.resize(std::min(captured->bytes_used, buffer.size()));
    if (stream->format() == PixelFormat::Mjpeg || stream->format() == PixelFormat::Jpeg) {
      if (!valid_jpeg(buffer)) {
        if (invalid_throttle.should_log("invalid_mjpeg_capture_frame"))
          logger()->warn("Dropping invalid MJPEG capture frame: size={}, starts with 0x{:02x} 0x{:02x}",
                         buffer.size(), std::to_integer<std::uint8_t>(buffer[0]),
                         std::to_integer<std::uint8_t>(buffer[1]));
        continue;
      }
    }

    // Reached only by frames that passed the checks, so a stream of broken pictures does not count
    // as a returned signal.
    loss.frame(log, clock.now());
    p.notify({"streaming", std::nullopt, std::nullopt});
    auto frame = std::make_shared<const CapturedFrame>(CapturedFrame{
        std::make_shared<FrameBuffer>(std::move(buffer), ctx.pool), stream->width(),
        stream->height(), stream->stride(), stream->format(), captured->sequence, clock.now()});
    {
      // Frame and number change under one lock, so a reader who holds it sees a matching pair.
      std::unique_lock lock(p.slot_mutex);
      p.latest_frame = std::move(frame);
      ++p.latest_number;
    }
    // Sent after the slot is filled and the lock released, so a receiver woken by it finds this
    // frame or a newer one.
    p.frame_watch.send(p.frame_watch.borrow() + 1);
  }

  p.mark_stopped();
  logger()->log(loss.retry_level(utils::LogLevel::info), "Video pipeline stopped");
}

}  // namespace tessery::video::pipeline
