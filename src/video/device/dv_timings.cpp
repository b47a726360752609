/*
 * Turns the DV timings that a V4L2 driver reports into a signal state or a plain video mode, with
 * text helpers for both. A failed query is mapped from its errno, and a successful one is checked
 * and converted by classify_dv_timings. The threaded probe runs that same path on a detached
 * worker, so a driver that hangs holds the caller up only until the deadline. Worker and caller
 * share one mutex-guarded slot.
 */
#include "video/device/dv_timings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/log.hpp"
#include "v4l2/error.hpp"
#include "v4l2/ioctl.hpp"
#include "video/debug_format.hpp"

namespace tessery::video {
namespace {

auto logger() {
  static auto l = utils::get_logger("tessery::video::device::dv_timings");
  return l;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view signal_kind_name(SignalStatus::Kind kind) {
  switch (kind) {
    case SignalStatus::Kind::Locked:
      return "Locked";
    case SignalStatus::Kind::NoCable:
      return "NoCable";
    case SignalStatus::Kind::NoSync:
      return "NoSync";
    case SignalStatus::Kind::OutOfRange:
      return "OutOfRange";
    case SignalStatus::Kind::NoSignal:
      break;
  }
  return "NoSignal";
}

std::string_view signal_reason_key(SignalStatus::Kind kind) {
  switch (kind) {
    case SignalStatus::Kind::NoCable:
      return "no_cable";
    case SignalStatus::Kind::NoSync:
      return "no_sync";
    case SignalStatus::Kind::OutOfRange:
      return "out_of_range";
    default:
      return "no_signal";
  }
}

// Searches the keys that signal_reason_key gives for the four no-signal states, so the two
// directions cannot drift apart. Locked is not in the list and is never returned.
std::optional<SignalStatus::Kind> signal_kind_from_reason(std::string_view key) {
  using K = SignalStatus::Kind;
  for (K k : {K::NoCable, K::NoSync, K::OutOfRange, K::NoSignal})
    if (signal_reason_key(k) == key) return k;
  return std::nullopt;
}

std::string debug_string(const DvTimingsMode& m) {
  return fmt::format("DvTimingsMode {{ width: {}, height: {}, pixelclock: {}, fps: {} }}", m.width,
                     m.height, m.pixelclock, debug_optional_f64(m.fps));
}

std::string debug_string(const SignalStatus& s) {
  if (s.is_locked() && s.mode) return fmt::format("Locked({})", debug_string(*s.mode));
  return std::string(signal_kind_name(s.kind));
}

// Any other errno, such as ENOTTY from a driver without the ioctl, also ends as NoSignal, so
// callers cannot tell it from an idle input.
SignalStatus::Kind dv_errno_status(int errnum) {
  switch (errnum) {
    case ENOLINK:
      return SignalStatus::Kind::NoCable;
    case ENOLCK:
    case EIO:
    case ETIMEDOUT:
    case EREMOTEIO:
      return SignalStatus::Kind::NoSync;
    case ERANGE:
      return SignalStatus::Kind::OutOfRange;
    default:
      return SignalStatus::Kind::NoSignal;
  }
}

SignalStatus classify_dv_timings(const v4l2_dv_timings& t, CsiBridgeKind kind) {
  // The timings sit in a union and bt is the valid member only for this type, so the check must
  // come before the copy.
  if (t.type != V4L2_DV_BT_656_1120) {
    logger()->warn("QUERY_DV_TIMINGS returned unexpected type {}, treating as NoSignal",
                   std::uint32_t{t.type});
    return SignalStatus::of(SignalStatus::Kind::NoSignal);
  }
  const auto bt = t.bt;
  if (bt.width < 65 || bt.height < 65) return SignalStatus::of(SignalStatus::Kind::NoSignal);
  // All conditions must hold together: 640x480 with VIC 1 at 25,175,000 Hz is dropped, while the
  // same record at 25,250,000 Hz still locks.
  if (kind == CsiBridgeKind::Rk628 && bt.width == 640 && bt.height == 480 &&
      bt.pixelclock >= 25'125'001 && bt.pixelclock <= 25'224'999 && bt.cea861_vic == 1 &&
      (bt.flags & V4L2_DV_FL_HAS_CEA861_VIC)) {
    logger()->debug("RK628 reports synthetic {}x{} @ {} Hz VGA fingerprint → NoSignal", bt.width,
                    bt.height, static_cast<std::uint64_t>(bt.pixelclock));
    return SignalStatus::of(SignalStatus::Kind::NoSignal);
  }
  std::uint32_t total_w = bt.hfrontporch + bt.width + bt.hsync + bt.hbackporch;
  std::uint32_t total_h = bt.vfrontporch + bt.height + bt.vsync + bt.vbackporch;
  DvTimingsMode mode{bt.width, bt.height, bt.pixelclock, std::nullopt, t};
  // The rate is the pixel clock over the whole frame, blanking included: 148,500,000 / (2200 x
  // 1125) = 60. A zero clock or total leaves fps empty instead of dividing by zero.
  if (bt.pixelclock && total_w && total_h)
    mode.fps = static_cast<double>(bt.pixelclock) /
               (static_cast<double>(total_w) * static_cast<double>(total_h));
  return SignalStatus::locked(mode);
}

SignalStatus query_dv_timings(const v4l2::Fd& fd, CsiBridgeKind kind) {
  auto t = v4l2::query_dv_timings(fd);
  if (!t) return SignalStatus::of(dv_errno_status(t.error().errnum));
  return classify_dv_timings(*t, kind);
}

std::optional<VideoNodeMode> read_dv_timings(const v4l2::Fd& fd) {
  auto t = v4l2::query_dv_timings(fd);
  // With this fallback a mode can come back although detection failed, so a result alone does not
  // prove that a source is live.
  if (!t) t = v4l2::g_dv_timings(fd);
  if (!t) return std::nullopt;
  const auto bt = t->bt;
  if (t->type != V4L2_DV_BT_656_1120 || bt.width == 0 || bt.height == 0) return std::nullopt;
  std::uint32_t total_w = bt.hfrontporch + bt.width + bt.hsync + bt.hbackporch;
  std::uint32_t total_h = bt.vfrontporch + bt.height + bt.vsync + bt.vbackporch;
  // An interlaced record keeps the second field's blanking apart. For 1080 lines with 22 and 23
  // blanking lines the total is 1125, and 74,250,000 / 2200 / 1125 gives 30 full frames.
  if (bt.interlaced) total_h += bt.il_vfrontporch + bt.il_vsync + bt.il_vbackporch;
  VideoNodeMode mode{bt.width, bt.height, std::nullopt};
  if (bt.pixelclock && total_w && total_h)
    mode.fps = static_cast<double>(bt.pixelclock) / total_w / total_h;
  return mode;
}

std::string debug_string(const std::optional<VideoNodeMode>& mode) {
  if (!mode) return "None";
  return fmt::format("Some(({}, {}, {}))", mode->width, mode->height,
                     debug_optional_f64(mode->fps));
}

bool is_rk_hdmirx(std::string_view driver, std::string_view card) {
  return ascii_iequals(driver, "rk_hdmirx") || ascii_iequals(card, "rk_hdmirx");
}

std::optional<SignalStatus> probe_dv_timings_threaded(const v4l2::Fd& fd, CsiBridgeKind kind,
                                                      std::chrono::milliseconds deadline) {
  auto dup = fd.dup();
  if (!dup) {
    logger()->warn("dup(subdev) for threaded DV probe failed: {}",
                   std::system_category().message(dup.error()));
    return std::nullopt;
  }
  // The one-message channel between the caller and a worker that may outlive it.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<SignalStatus> status;
    bool finished = false;
  };
  // Shared ownership keeps the mutex and condition variable alive for whichever side finishes
  // last; a slot on the caller's stack would dangle once the wait is abandoned.
  auto slot = std::make_shared<Slot>();
  // Fixed before the thread starts, so both waits below draw on one budget.
  const auto until = std::chrono::steady_clock::now() + deadline;
  try {
    std::thread([slot, kind, own = std::move(*dup)]() mutable {
      // The query must run outside the lock: wait_until has to take the mutex again before it can
      // return, so a stuck query holding it would defeat the deadline.
      auto status = query_dv_timings(own, kind);
      {
        std::lock_guard lock(slot->mutex);
        slot->status = status;
      }
      slot->cv.notify_all();
      // The duplicate is closed after the status is published, so a slow close cannot hold back
      // the result.
      own.reset();
      {
        std::lock_guard lock(slot->mutex);
        slot->finished = true;
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(slot->mutex);
  if (!slot->cv.wait_until(lock, until, [&] { return slot->status || slot->finished; })) {
    logger()->warn(
        "QUERY_DV_TIMINGS exceeded {} (RK628 HDMI mode change?) — abandoning probe thread",
        debug_duration(deadline));
    return std::nullopt;
  }
  // The worker only has its duplicate left to close.
  slot->cv.wait_until(lock, until, [&] { return slot->finished; });
  return slot->status;
}

}  // namespace tessery::video
