#pragma once

#include "error.hpp"
#include "video/capture/frame_capture.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessery::video::pipeline {

/// Why a source shows no picture; the first four are the bridge's own signal states.
enum class NoSignalStatus : std::uint8_t {
  NoCable, NoSync, OutOfRange, NoSignal, UvcUsbError, UvcCaptureStall
};

std::string_view debug_name(NoSignalStatus status);
/// "no_cable", "no_sync", "out_of_range", "no_signal", "uvc_usb_error", "uvc_capture_stall".
std::string_view reason_key(NoSignalStatus status);
/// Exact match against the keys; anything else is NoSignal.
NoSignalStatus signal_status_from_reason(std::string_view reason);
NoSignalStatus no_signal_status(SignalStatus::Kind kind);

enum class OpenErrorClass : std::uint8_t { no_signal, device_lost, other };
OpenErrorClass classify_open_error(const AppError& error);

enum class CaptureErrorClass : std::uint8_t {
  source_change, timeout, transient, usb_protocol, device_lost, other
};
CaptureErrorClass classify_capture_error(const CaptureError& error);

/// The throttle key of an unclassified capture error: "capture_dqbuf_einval", "capture_dqbuf",
/// or "capture_" and the kind of its OS error ("capture_ResourceBusy", "capture_Other").
std::string classify_dqbuf_error(const CaptureError& error);

}  // namespace tessery::video::pipeline
