#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "video/device_info.hpp"

namespace v4l2 {
class Fd;
}

namespace tessery::video {

/// The mode of a locked source.
struct DvTimingsMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixelclock = 0;
  std::optional<double> fps;
  /// The record exactly as the query returned it; the capture stream sets it again.
  v4l2_dv_timings timings{};
};

/// The input signal of a bridge: locked with its mode, or one of four no-signal states.
struct SignalStatus {
  enum class Kind : std::uint8_t { Locked, NoCable, NoSync, OutOfRange, NoSignal };
  Kind kind = Kind::NoSignal;
  std::optional<DvTimingsMode> mode;  // set exactly when locked

  static SignalStatus locked(DvTimingsMode mode) { return {Kind::Locked, std::move(mode)}; }
  static SignalStatus of(Kind kind) { return {kind, std::nullopt}; }
  bool is_locked() const { return kind == Kind::Locked; }
};

/// "Locked", "NoCable", ...
std::string_view signal_kind_name(SignalStatus::Kind kind);
/// The reason key of a no-signal state: "no_cable", "no_sync", "out_of_range", "no_signal".
std::string_view signal_reason_key(SignalStatus::Kind kind);
/// A reason key back to its state; unknown keys give nothing.
std::optional<SignalStatus::Kind> signal_kind_from_reason(std::string_view key);
/// "NoCable", or "Locked(DvTimingsMode { width: 1920, height: 1080, pixelclock: ..., fps:
/// Some(60.0) })".
std::string debug_string(const SignalStatus& status);
std::string debug_string(const DvTimingsMode& mode);

/// The state of a failed VIDIOC_QUERY_DV_TIMINGS from its error number.
SignalStatus::Kind dv_errno_status(int errnum);

/// A record that a successful query returned; the RK628's synthetic VGA mode counts as no signal.
SignalStatus classify_dv_timings(const v4l2_dv_timings& timings, CsiBridgeKind kind);

/// One query on a sub-device (or an HDMI-receiver video node). Blocks as long as the driver does.
SignalStatus query_dv_timings(const v4l2::Fd& fd, CsiBridgeKind kind);

/// The lighter reading of a video node: detected timings, else the current ones.
struct VideoNodeMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<double> fps;
};
std::optional<VideoNodeMode> read_dv_timings(const v4l2::Fd& fd);
/// "None" or "Some((1920, 1080, Some(60.0)))".
std::string debug_string(const std::optional<VideoNodeMode>& mode);

/// The driver or card text is "rk_hdmirx", ignoring ASCII case.
bool is_rk_hdmirx(std::string_view driver, std::string_view card);

/// Runs the query on a duplicate of `fd` on a worker thread and waits at most `deadline` (3 s in
/// production). Nothing when the duplicate is refused, the deadline passes or the worker ends
/// without a status; a late worker is left to finish on its own and closes its duplicate. The
/// caller may close its own descriptor at any time.
std::optional<SignalStatus> probe_dv_timings_threaded(const v4l2::Fd& fd, CsiBridgeKind kind,
                                                      std::chrono::milliseconds deadline);

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace tessery::video
