/*
 * Runs the blocking capture loop of the MJPEG streamer: it opens the video device, copies frames
 * into pooled buffers and publishes them to the stream handler until a stop is requested, the
 * clients stay away or the device fails. run_streamer_capture builds one CaptureRun, whose run()
 * repeats pass(). A pass checks the bridge for a signal, opens the stream, hands it to
 * stream_frames() and, when that asks for it, calls soft_restart() to re-probe the device. The
 * re-probed format and device go back into the streamer, where the next pass reads them. The
 * attempt counter lives across passes and sets how long the waits without a signal last.
 */
#include "utils/log.hpp"
#include "utils/throttle.hpp"
#include "video/capture/capture_stream.hpp"
#include "video/capture/frame_capture.hpp"
#include "video/device/dv_timings.hpp"
#include "video/device/format_enum.hpp"
#include "video/pipeline/capture_errors.hpp"
#include "video/pipeline/signal_loss_log.hpp"
#include "video/streamer/video_streamer.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fcntl.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <unordered_map>

namespace tessery::video {
namespace {

using namespace std::chrono_literals;
using Clock = StreamerClock;

utils::Logger& log() {
  static auto l = utils::get_logger("tessery::video::streamer::capture");
  return *l;
}

// A frame with fewer payload bytes than this is dropped before it can count as a returned signal.
constexpr std::size_t kMinFrameBytes = 128;
// With the 200 ms pause after each busy answer, a device that stays busy is given up after five
// opens and about one second.
constexpr std::uint32_t kBusyAttempts = 5;
constexpr auto kBusyDelay = 200ms;
constexpr auto kIdleStop = 5s;
constexpr auto kTimeoutPause = 100ms;

/// A bridge's answer before the stream opens: a signal, or why there is none.
enum class GateClass { signal, no_cable, no_sync, out_of_range, no_signal };

// The switch has no default, so a compiler can warn about a new enumerator; the return after it
// covers a value outside the enum.
std::string_view gate_name(GateClass c) {
  switch (c) {
    case GateClass::signal:
      return "Signal";
    case GateClass::no_cable:
      return "NoCable";
    case GateClass::no_sync:
      return "NoSync";
    case GateClass::out_of_range:
      return "OutOfRange";
    case GateClass::no_signal:
      return "NoSignal";
  }
  return "NoSignal";
}

// The signal value has no state of its own here and would become NoSignal; pass() calls this only
// once it has settled on a reason for waiting.
StreamerState gate_state(GateClass c) {
  switch (c) {
    case GateClass::no_cable:
      return StreamerState::NoCable;
    case GateClass::no_sync:
      return StreamerState::NoSync;
    case GateClass::out_of_range:
      return StreamerState::OutOfRange;
    default:
      return StreamerState::NoSignal;
  }
}

StreamerState no_signal_state(pipeline::NoSignalStatus s) {
  using S = pipeline::NoSignalStatus;
  switch (s) {
    case S::NoCable:
      return StreamerState::NoCable;
    case S::NoSync:
      return StreamerState::NoSync;
    case S::OutOfRange:
      return StreamerState::OutOfRange;
    case S::NoSignal:
      return StreamerState::NoSignal;
    case S::UvcUsbError:
      return StreamerState::UvcUsbError;
    case S::UvcCaptureStall:
      return StreamerState::UvcCaptureStall;
  }
  return StreamerState::NoSignal;
}

// Compares by position, so the enum must keep the no-signal states side by side, with NoSignal
// first and UvcCaptureStall last. A state declared between them counts as one too.
bool is_signal_state(StreamerState s) {
  return s >= StreamerState::NoSignal && s <= StreamerState::UvcCaptureStall;
}

// Attempts 0, 1, 2 and 3 give 1, 2, 4 and 8 seconds, and later ones stay at 8. The shift count is
// capped before shifting, because shifting a 32-bit value by 32 or more is undefined.
std::uint32_t backoff_secs(std::uint32_t attempt) {
  if (attempt == 0) return 1;
  return std::min<std::uint32_t>(1u << std::min<std::uint32_t>(attempt, 3), 8);
}

// Stops at the maximum: a wrap to 0 would bring the backoff down from 8 seconds to 1.
void saturating_inc(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

/// The operating-system error behind a capture failure: poll's own number, or the symbolic name
/// a failed dequeue carries in its text ("dqbuf failed: unexpected ioctl error: ENODEV: ...").
int capture_errno(const CaptureError& error) {
  // Zero means that no known number was found; stream_frames() then logs the error and goes on
  // capturing.
  if (error.kind == CaptureError::Kind::os) return error.errnum;
  if (error.kind != CaptureError::Kind::general || !error.text.starts_with("dqbuf failed"))
    return 0;
  if (contains(error.text, "end-of-stream reached")) return EPIPE;
  // The colon belongs to each name, so a longer name that merely starts with the same letters does
  // not match.
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"EPROTO:", EPROTO}, {"EIO:", EIO},       {"EPIPE:", EPIPE},
      {"ENXIO:", ENXIO},   {"ENODEV:", ENODEV}, {"ESHUTDOWN:", ESHUTDOWN},
  };
  auto at = error.text.find("error: ");
  if (at == std::string::npos) return 0;
  // Skips the 7 characters of "error: ", so that "dqbuf failed: unexpected ioctl error: ENODEV:
  // ..." leaves "ENODEV: ..." to compare with the table.
  std::string_view rest = std::string_view(error.text).substr(at + 7);
  for (auto [name, number] : kNames)
    if (rest.starts_with(name)) return number;
  return 0;
}

// Opens the subdevice anew for each probe. A failed open or a probe without an answer counts as no
// signal, so the caller waits and tries again instead of ending the loop.
GateClass probe_subdev_signal(const VideoPlatform& platform, const std::string& subdev,
                              std::optional<CsiBridgeKind> kind) {
  auto fd = v4l2::Fd::open(platform.backend(), subdev, O_RDWR);
  if (!fd) {
    log().debug("probe_subdev_signal: failed to open {}: {}", subdev,
                std::system_category().message(fd.error()));
    return GateClass::no_signal;
  }
  // Bounded: a hung bridge driver counts as no signal instead of holding the loop.
  auto status = probe_dv_timings_threaded(*fd, kind.value_or(CsiBridgeKind::Unknown),
                                          platform.dv_probe_timeout);
  if (!status) return GateClass::no_signal;
  switch (status->kind) {
    case SignalStatus::Kind::Locked:
      return GateClass::signal;
    case SignalStatus::Kind::NoCable:
      return GateClass::no_cable;
    case SignalStatus::Kind::NoSync:
      return GateClass::no_sync;
    case SignalStatus::Kind::OutOfRange:
      return GateClass::out_of_range;
    case SignalStatus::Kind::NoSignal:
      return GateClass::no_signal;
  }
  return GateClass::no_signal;
}

// Waits at most the given seconds and returns early on a source change or a stop. Without an open
// or subscribed subdevice it sleeps the whole time instead, which keeps the caller's retries
// spaced out.
void wait_subdev_for_source_change(const VideoPlatform& platform, Clock& clock,
                                   const std::atomic<bool>& stop, const std::string& subdev,
                                   std::uint32_t seconds) {
  // The unsigned long long factor makes the multiplication 64 bits wide, so large second counts do
  // not overflow.
  const std::chrono::milliseconds whole{seconds * 1000ull};
  auto fd = v4l2::Fd::open(platform.backend(), subdev, O_RDWR);
  if (!fd) {
    log().debug("wait_subdev_for_source_change: failed to open {}: {}", subdev,
                std::system_category().message(fd.error()));
    clock.sleep_for(whole, stop);
    return;
  }
  if (auto sub = v4l2::subscribe_source_change(*fd); !sub) {
    log().debug("wait_subdev_for_source_change: subscribe failed on {}: {}", subdev,
                sub.error().text);
    clock.sleep_for(whole, stop);
    return;
  }
  // A fixed end point keeps the total wait the same however many slices or interrupted polls it
  // takes.
  const auto deadline = clock.now() + whole;
  while (!stop.load(std::memory_order_acquire)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (left <= 0ms) return;
    pollfd pfd{fd->get(), POLLPRI, 0};
    // Polls in slices of at most 250 ms, since the stop flag is only looked at between polls; an 8
    // second wait takes about 32 of them. V4L2 signals pending events as POLLPRI.
    int ready = clock.poll(fd->raw(), &pfd, 1, std::min<std::chrono::milliseconds>(left, 250ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      log().debug("wait_source_change error on {}: {}", subdev,
                  std::system_category().message(errno));
      return;
    }
    if (ready > 0 && (pfd.revents & (POLLPRI | POLLERR | POLLHUP))) {
      // Left queued, the same change would wake the next wait at once.
      int drained = 0;
      while (drained < 16 && v4l2::dqevent(*fd)) ++drained;
      log().debug("subdev source_change drained {} event(s)", drained);
      log().info("Subdev SOURCE_CHANGE during no-signal wait, retrying open immediately");
      return;
    }
  }
}

// What a viewer would notice as a changed stream. stream_frames() compares it as a whole to decide
// whether a returned signal needs a new configuration event.
struct Geometry {
  std::uint32_t width = 0, height = 0;
  PixelFormat format = PixelFormat::Mjpeg;
  std::uint32_t stride = 0, fps = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

/// The state of one run of the loop and the steps it shares between its passes.
class CaptureRun {
 public:
  CaptureRun(std::shared_ptr<VideoStreamer> streamer, std::string path);

  void run();

 private:
  // With end, whoever returns it has already reported the final state, unless a stop was
  // requested; with pass, run() starts over after checking the stop flag.
  enum class Next { pass, end };

  bool stopping() const { return s_->stop_requested(); }
  // Publishes only changes, judged by what this run last reported and not by the streamer's
  // present state, so repeated no-signal passes do not flood the listeners.
  void set_state(StreamerState state) {
    if (state == remembered_) return;
    s_->set_state_and_publish(state);
    remembered_ = state;
  }
  // The flag goes first, so that a client woken by the second call already finds the hub offline.
  void hub_offline() {
    hub_.set_online(false);
    hub_.wake_clients();
  }
  std::uint32_t backoff() const { return backoff_secs(attempt_); }
  // Must come before attempt_ is raised, otherwise the published retry time would be that of the
  // following wait: attempt 1 announces 2000 ms and waits 2 seconds.
  void store_backoff() { s_->set_next_retry_ms(backoff() * 1000ull); }
  void sleep(std::chrono::milliseconds d) { clock_.sleep_for(d, stop_flag()); }
  const std::atomic<bool>& stop_flag() const;

  Next pass();
  Next stream_frames(CaptureStream& stream, std::uint32_t fps, bool& soft_restart);
  Next soft_restart();
  void device_lost(const std::string& error_text);
  void log_capture_error(const CaptureError& error);

  // Declared first because the references below are reached through it during construction;
  // holding the streamer also keeps it alive while the loop runs.
  std::shared_ptr<VideoStreamer> s_;
  const std::string path_;
  const VideoPlatform& platform_;
  Clock& clock_;
  stream::MjpegStreamHandler& hub_;

  // The last state this run reported; none before its first report.
  std::optional<StreamerState> remembered_;
  // Counts waits and soft restarts without a lasting signal. It returns to 0 only when frames come
  // back in the geometry announced last.
  std::uint32_t attempt_ = 0;
  std::optional<Geometry> last_geometry_;
  utils::LogThrottler throttle_{5s};
  // Repeats swallowed per error key since that key was last logged.
  std::unordered_map<std::string, std::uint64_t> suppressed_;
  // Belongs to the streamer and not to the run, so a loss that began in one run can still be
  // followed in the next.
  pipeline::SignalLossLog& loss_;
  // Shared because the buffer of each published frame is given the pool as well, and clients may
  // hold frames after the run has ended.
  std::shared_ptr<FrameBufferPool> pool_ = std::make_shared<FrameBufferPool>();
};

}  // namespace

// The loop reads the flag without the streamer's locks; this is the one way to reach it.
struct StreamerAccess {
  static const std::atomic<bool>& stop(const VideoStreamer& s) { return s.stop_requested_; }
  // The rate is cleared before the active flag with release order, so a reader that sees the flag
  // down through an acquire load also sees a rate of 0.
  static void end_of_loop(VideoStreamer& s) {
    s.capture_fps_x100_.store(0, std::memory_order_release);
    s.capture_active_.store(false, std::memory_order_release);
  }
  // The value is frames per second times 100, so 2997 stands for 29.97.
  static void set_fps(VideoStreamer& s, std::uint32_t v) {
    s.capture_fps_x100_.store(v, std::memory_order_release);
  }
  static void lost(VideoStreamer& s, std::string path, std::string reason) {
    s.set_lost_device(std::move(path), std::move(reason));
  }
  static pipeline::SignalLossLog& signal_loss(VideoStreamer& s) { return s.signal_loss_; }
  // Recovery runs as a task of the streamer, as this loop is about to end. shared_from_this()
  // requires that a shared_ptr owns the streamer.
  static void spawn_recovery(VideoStreamer& s) {
    s.spawn(handle_device_lost(s.shared_from_this()), "device loss");
  }
};

namespace {

CaptureRun::CaptureRun(std::shared_ptr<VideoStreamer> streamer, std::string path)
    : s_(std::move(streamer)),
      path_(std::move(path)),
      platform_(*s_->env().platform),
      clock_(*s_->env().clock),
      hub_(*s_->mjpeg_handler()),
      loss_(StreamerAccess::signal_loss(*s_)) {}

const std::atomic<bool>& CaptureRun::stop_flag() const { return StreamerAccess::stop(*s_); }

void CaptureRun::run() {
  while (!stopping()) {
    if (pass() == Next::end) break;
  }
}

// Reads configuration and device afresh each time, which is how the results of soft_restart() and
// changes made elsewhere take effect. Devices without a subdevice skip the gate and go straight to
// the open.
CaptureRun::Next CaptureRun::pass() {
  auto config = s_->current_capture_config();
  auto device = s_->current_device();
  std::optional<std::string> subdev;
  std::optional<CsiBridgeKind> kind;
  if (device) {
    subdev = device->subdev;
    kind = streamer_bridge_kind(device->bridge_kind);
  }

  // Pre-open gate: opening a bridge without signal only fails, so wait for the bridge instead.
  if (subdev) {
    auto first = probe_subdev_signal(platform_, *subdev, kind);
    if (first != GateClass::signal) {
      // The second probe only refines the reason; once the first has failed, the pass waits in any
      // case. NoCable followed by a lock is reported as NoSignal, as the bridge has not settled.
      auto second = probe_subdev_signal(platform_, *subdev, kind);
      auto status = second == GateClass::signal ? GateClass::no_signal : second;
      log().debug(
          "Pre-STREAMON gate: subdev {} reports {} — waiting for SOURCE_CHANGE (<= {}s) before "
          "opening {}",
          *subdev, gate_name(status), backoff(), path_);
      loss_.lost(log(), clock_.now(), fmt::format("the bridge reports {}", gate_name(status)));
      store_backoff();
      set_state(gate_state(status));
      // The wait ends early when the bridge reports a change, so a replugged cable need not sit
      // out the full backoff.
      wait_subdev_for_source_change(platform_, clock_, stop_flag(), *subdev, backoff());
      saturating_inc(attempt_);
      return Next::pass;
    }
  }

  std::optional<SubdevSpec> bridge;
  if (subdev) bridge = SubdevSpec{*subdev, kind};
  std::uint32_t busy = 0;
  auto opened = open_capture_stream(path_, config.resolution.width, config.resolution.height,
                                    config.format, config.fps, 2, bridge, platform_);
  while (!opened && !stopping()) {
    auto text = opened.error().message();
    // The error is recognised by its text, such as the system's "Device or resource busy"; other
    // failures leave the loop at once for the handling below.
    if (!contains(text, "busy") && !contains(text, "resource")) break;
    ++busy;
    log().warn("Device busy on attempt {}/{}, retrying in {}ms...", busy, kBusyAttempts,
               kBusyDelay.count());
    sleep(kBusyDelay);
    // Checked after the pause, so the fifth busy answer is followed by a sleep but by no sixth
    // open, and its error is the one handled below.
    if (busy >= kBusyAttempts) break;
    opened = open_capture_stream(path_, config.resolution.width, config.resolution.height,
                                 config.format, config.fps, 2, bridge, platform_);
  }
  // A stop during the retries ends the run before a failed open can be reported as an error. A
  // stream that did open is closed as the result goes out of scope.
  if (stopping()) return Next::end;

  if (!opened) {
    const auto& error = opened.error();
    std::string text = error.message();
    if (error.kind() == AppError::Kind::capture_no_signal) {
      auto status = pipeline::signal_status_from_reason(error.text());
      log().debug("CSI open probe reports no signal ({}), will soft-restart",
                  pipeline::debug_name(status));
      loss_.lost(log(), clock_.now(),
                 fmt::format("the capture open reports {}", pipeline::reason_key(status)));
      store_backoff();
      // The hub goes offline and the state becomes a no-signal one here, which makes the check
      // further down back off and retry instead of giving up.
      hub_offline();
      set_state(no_signal_state(status));
      text = fmt::format("CaptureNoSignal({})", error.text());
    } else if (pipeline::classify_open_error(error) == pipeline::OpenErrorClass::device_lost) {
      // The node went away between two passes (an unplug first shows as a source change).
      device_lost(text);
      return Next::end;
    }
    // Asks the streamer's own state, so any open failure during a no-signal period is retried, not
    // just one that reports a missing signal. In any other state the same failure ends the loop
    // with Error.
    if (is_signal_state(s_->state())) {
      log().debug("Open failed in NoSignal-like state, backing off before soft-restart");
      store_backoff();
      sleep(std::chrono::seconds(backoff()));
      saturating_inc(attempt_);
      return Next::pass;
    }
    log().warn("Failed to open device {}: {}", path_, text.empty() ? "unknown error" : text);
    hub_offline();
    set_state(StreamerState::Error);
    return Next::end;
  }

  bool restart = false;
  Next next;
  {
    // Released at the end of the block, before a re-probe opens the node again.
    CaptureStream stream = std::move(*opened);
    log().log(loss_.retry_level(utils::LogLevel::info), "Capture format: {}x{} {} stride={}",
              stream.width(), stream.height(), pixel_format_name(stream.format()), stream.stride());
    next = stream_frames(stream, config.fps, restart);
  }
  if (next == Next::end) return Next::end;
  // When a stop has arrived the re-probe is skipped, and the check in run() ends the loop.
  if (restart && !stopping()) return soft_restart();
  return Next::pass;
}

// Delivers frames until something ends this stream. It returns pass only together with
// soft_restart set; end covers a stop, an idle stop and a lost device.
CaptureRun::Next CaptureRun::stream_frames(CaptureStream& stream, std::uint32_t fps,
                                           bool& soft_restart) {
  // Local to one open stream, so a soft restart begins the idle period anew.
  std::optional<Clock::time_point> idle_since;
  // After a soft restart from a no-signal state the first frame announces streaming again, and
  // the no-signal period goes on. A run that has reported nothing yet counts as streaming for
  // a time-out, and its first frame announces streaming.
  bool fresh = !remembered_;
  bool streaming = remembered_ == StreamerState::Streaming;
  std::optional<Clock::time_point> no_signal_since;
  // After a restart the period is measured from this open, so the new stream gets a full backoff
  // to deliver its first frame.
  if (!streaming && !fresh) no_signal_since = clock_.now();
  auto window_start = clock_.now();
  std::uint64_t window_frames = 0;

  while (!stopping()) {
    if (hub_.client_count() > 0) {
      if (idle_since) {
        log().trace("Video consumers active, resetting idle timer");
        idle_since.reset();
      }
    } else if (!idle_since) {
      idle_since = clock_.now();
      log().trace("No active video consumers, starting idle timer");
    } else if (clock_.now() - *idle_since >= kIdleStop) {
      log().log(loss_.retry_level(utils::LogLevel::info),
                "No active video consumers for {}s, stopping capture", kIdleStop.count());
      hub_offline();
      set_state(StreamerState::Ready);
      return Next::end;
    }

    auto buffer = pool_->take();
    auto captured = capture_next_frame(stream, buffer);
    if (captured) {
      // Such a fragment changes no state and is left out of the rate, so a source that sends
      // nothing else does not appear as streaming.
      if (captured->bytes_used < kMinFrameBytes) {
        pool_->give(std::move(buffer));
        continue;
      }
      // Cuts the buffer to the payload; the minimum keeps a reported size beyond the buffer from
      // growing it with bytes that were never captured.
      buffer.resize(std::min(captured->bytes_used, buffer.size()));
      loss_.frame(log(), clock_.now());
      if (fresh) {
        s_->set_next_retry_ms(0);
        set_state(StreamerState::Streaming);
        fresh = false;
        streaming = true;
      } else if (!streaming) {
        s_->set_next_retry_ms(0);
        set_state(StreamerState::Streaming);
        Geometry geometry{stream.width(), stream.height(), stream.format(), stream.stride(), fps};
        // A signal that returns unchanged resets the backoff quietly. A different geometry, or the
        // first one seen here, is announced and remembered while attempt_ stays as it is, so it
        // takes another return in that geometry to reset it.
        if (last_geometry_ == geometry) {
          attempt_ = 0;
        } else {
          s_->publish_streamer_event(
              StreamConfigApplied{std::nullopt,
                                  path_,
                                  {stream.width(), stream.height()},
                                  std::string(pixel_format_name(stream.format())),
                                  fps});
          last_geometry_ = geometry;
        }
        streaming = true;
      }
      auto frame = std::make_shared<stream::CapturedFrame>();
      frame->buffer = std::make_shared<FrameBuffer>(std::move(buffer), pool_);
      frame->width = stream.width();
      frame->height = stream.height();
      // Compressed frames have no fixed line length, hence 0.
      frame->stride = is_compressed(stream.format()) ? 0 : stream.stride();
      frame->format = stream.format();
      frame->sequence = captured->sequence;
      frame->captured_at = clock_.now();
      frame->online = true;
      hub_.publish_mjpeg_frame(std::move(frame));
      ++window_frames;
      auto now = clock_.now();
      auto elapsed = std::chrono::duration<double>(now - window_start).count();
      // The rate covers the time that really passed: 45 frames in 1.5 seconds give 30 per second,
      // stored as 3000.
      if (elapsed >= 1.0) {
        StreamerAccess::set_fps(*s_, static_cast<std::uint32_t>(window_frames / elapsed * 100.0));
        window_start = now;
        window_frames = 0;
      }
      continue;
    }
    pool_->give(std::move(buffer));

    const auto& error = captured.error();
    // Tested before the other errors because the signal's timings may have changed: the geometry
    // in use may no longer fit, so the device is probed again without waiting out a backoff.
    if (is_source_change_error(error)) {
      log().info("Capture SOURCE_CHANGE — soft-restart for DV re-probe");
      hub_offline();
      set_state(StreamerState::NoSignal);
      soft_restart = true;
      return Next::pass;
    }
    if (error.kind == CaptureError::Kind::timeout) {
      // The first time-out only reports the loss and leaves the stream open, so frames can resume
      // without a restart. Clearing the rate window keeps the silent time out of the next
      // measurement.
      if (streaming || fresh) {
        loss_.lost(log(), clock_.now(), "the capture stopped delivering frames");
        store_backoff();
        hub_offline();
        set_state(StreamerState::NoSignal);
        no_signal_since = clock_.now();
        StreamerAccess::set_fps(*s_, 0);
        window_start = clock_.now();
        window_frames = 0;
        streaming = false;
        // Later time-outs add up until the backoff has passed. From attempt 0 the restart comes
        // after 1 second; soft_restart() raises the counter, so the next silent streams get 2, 4
        // and then 8 seconds.
        fresh = false;
      } else if (clock_.now() - no_signal_since.value_or(clock_.now()) >=
                 std::chrono::seconds(backoff())) {
        log().log(loss_.retry_level(utils::LogLevel::info),
                  "NoSignal for {}s, attempting soft restart (attempt {})", backoff(),
                  attempt_ + 1);
        soft_restart = true;
        return Next::pass;
      }
      sleep(kTimeoutPause);
      continue;
    }
    int errnum = capture_errno(error);
    auto text = error_to_string(error);
    if (errnum == EPROTO) {
      log().log(loss_.retry_level(utils::LogLevel::warn),
                "Capture transient error (EPROTO/-71, often UVC USB): {}", text);
      auto device = s_->current_device();
      // Only the USB video driver gets the USB error state. With another driver, or no known
      // device, EPROTO falls through to the general transient handling below.
      if (device && ascii_iequals(device->driver, "uvcvideo")) {
        hub_offline();
        set_state(StreamerState::UvcUsbError);
        soft_restart = true;
        return Next::pass;
      }
    }
    // These may pass once the stream is closed and opened again, unlike the errors below, which
    // mean that the device itself is gone.
    if (errnum == EPROTO || errnum == EIO || errnum == EPIPE) {
      log().log(loss_.retry_level(utils::LogLevel::warn),
                "Capture transient error ({}): treating as NoSignal + soft-restart", text);
      store_backoff();
      hub_offline();
      set_state(StreamerState::NoSignal);
      soft_restart = true;
      return Next::pass;
    }
    if (errnum == ENXIO || errnum == ENODEV || errnum == ESHUTDOWN) {
      device_lost(text);
      return Next::end;
    }
    // Any other error is only logged, and the loop asks for the next frame.
    log_capture_error(error);
  }
  return Next::end;
}

// Throttles by error class, so one frequent error does not hide another. If an error is logged and
// 40 repeats are held back, the next line let through says "suppressed 40 repeats" and the count
// starts over.
void CaptureRun::log_capture_error(const CaptureError& error) {
  auto key = pipeline::classify_dqbuf_error(error);
  auto text = error_to_string(error);
  if (throttle_.should_log(key)) {
    std::uint64_t count = 0;
    if (auto it = suppressed_.find(key); it != suppressed_.end()) {
      count = it->second;
      suppressed_.erase(it);
    }
    if (count > 0)
      log().error("Capture error: {} (suppressed {} repeats)", text, count);
    else
      log().error("Capture error: {}", text);
  } else {
    auto& n = suppressed_[key];
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
  }
}

// Path and reason are stored before the state is published, so a listener reacting to DeviceLost
// finds them in place. Callers must end the loop afterwards, since the recovery task takes over
// from here.
void CaptureRun::device_lost(const std::string& error_text) {
  log().error("Video device lost: {} - {}", path_, error_text);
  hub_offline();
  s_->set_next_retry_ms(0);
  StreamerAccess::lost(*s_, path_, error_text);
  set_state(StreamerState::DeviceLost);
  StreamerAccess::spawn_recovery(*s_);
}

// The caller must have released the capture stream first. Returns pass even when the probe fails,
// so the next pass tries again; only a lost device ends the loop.
CaptureRun::Next CaptureRun::soft_restart() {
  saturating_inc(attempt_);
  // The node is open only inside this lambda, so it is closed again before any sleep and before
  // the next pass opens the device.
  auto probed = [&]() -> Result<VideoDeviceInfo> {
    auto node = open_video_device_readonly(path_, platform_);
    if (!node) return fail(node.error());
    return enumerate_device_formats(*node, platform_);
  }();
  if (!probed) {
    if (pipeline::classify_open_error(probed.error()) == pipeline::OpenErrorClass::device_lost) {
      device_lost(probed.error().message());
      return Next::end;
    }
    log().log(loss_.retry_level(utils::LogLevel::warn),
              "Soft restart: failed to re-probe device: {}", probed.error().message());
    // The counter was raised above, so the pauses are 2, 4 and then 8 seconds, cut short by a
    // stop.
    sleep(std::chrono::seconds(1u << std::min<std::uint32_t>(attempt_, 3)));
    return Next::pass;
  }
  const auto& info = *probed;
  if (!info.formats.empty() && !info.formats.front().resolutions.empty()) {
    const auto& first = info.formats.front().resolutions.front();
    // Only the first resolution of the first format is looked at. A tiny size is taken as a
    // placeholder for a missing signal and must not reach the configuration, so this returns
    // before anything is stored.
    if (first.width <= 64 || first.height <= 64) {
      log().log(loss_.retry_level(utils::LogLevel::warn),
                "Soft restart: probed resolution too small ({}), still no signal",
                debug_string(Resolution{first.width, first.height}));
      s_->set_next_retry_ms(2000);
      hub_offline();
      sleep(2s);
      return Next::pass;
    }
  }
  auto config = s_->current_capture_config();
  // The configured values serve as preferences and remain in place when the probe offers nothing
  // to select from.
  auto format = select_format(info, config.format).value_or(config.format);
  auto resolution =
      select_resolution(info, format, config.resolution.width, config.resolution.height)
          .value_or(config.resolution);
  config.format = format;
  config.resolution = resolution;
  // Both are stored because the next pass reads both: the configuration for the open, the device
  // for the bridge gate.
  s_->set_config(config);
  s_->set_current_device(info);
  log().log(loss_.retry_level(utils::LogLevel::info), "Soft restart: re-probed device → {}x{} {}",
            resolution.width, resolution.height, pixel_format_name(format));
  return Next::pass;
}

}  // namespace

// Blocks until the loop is over, so it belongs on a thread that may block. A stop requested
// beforehand skips the loop entirely.
void run_streamer_capture(std::shared_ptr<VideoStreamer> streamer, std::string device_path) {
  if (!streamer->stop_requested()) {
    try {
      CaptureRun run{streamer, std::move(device_path)};
      run.run();
    } catch (const std::exception& e) {
      // Nothing may leave the blocking job; the loop counts as failed.
      log().error("Capture loop failed: {}", e.what());
      streamer->set_state_and_publish(StreamerState::Error);
    }
  }
  // Reached after a normal end, a skipped start and a caught exception alike, so the streamer does
  // not go on showing an active capture or an old rate.
  StreamerAccess::end_of_loop(*streamer);
}

}  // namespace tessery::video
