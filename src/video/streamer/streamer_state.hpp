#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessery::video {

/// The condition of the MJPEG-side streamer.
enum class StreamerState : std::uint8_t {
  Uninitialized = 0,
  Ready = 1,
  Streaming = 2,
  NoSignal = 3,
  NoCable = 4,
  NoSync = 5,
  OutOfRange = 6,
  UvcUsbError = 7,
  UvcCaptureStall = 8,
  Error = 9,
  DeviceLost = 10,
  Recovering = 11,
  DeviceBusy = 12,
};

/// The published state text: the signal states share "no_signal", Recovering is "device_lost".
constexpr std::string_view published_state(StreamerState s) {
  switch (s) {
    case StreamerState::Uninitialized: return "uninitialized";
    case StreamerState::Ready: return "ready";
    case StreamerState::Streaming: return "streaming";
    case StreamerState::NoSignal:
    case StreamerState::NoCable:
    case StreamerState::NoSync:
    case StreamerState::OutOfRange:
    case StreamerState::UvcUsbError:
    case StreamerState::UvcCaptureStall: return "no_signal";
    case StreamerState::Error: return "error";
    case StreamerState::DeviceLost:
    case StreamerState::Recovering: return "device_lost";
    case StreamerState::DeviceBusy: return "device_busy";
  }
  return "error";
}

/// The reason published with the state, when it has one.
constexpr std::optional<std::string_view> published_reason(StreamerState s) {
  switch (s) {
    case StreamerState::NoSignal: return "no_signal";
    case StreamerState::NoCable: return "no_cable";
    case StreamerState::NoSync: return "no_sync";
    case StreamerState::OutOfRange: return "out_of_range";
    case StreamerState::UvcUsbError: return "uvc_usb_error";
    case StreamerState::UvcCaptureStall: return "uvc_capture_stall";
    case StreamerState::DeviceLost: return "device_lost";
    case StreamerState::Recovering: return "recovering";
    default: return std::nullopt;
  }
}

/// Capture runs, with or without a signal.
constexpr bool is_capturing_state(StreamerState s) {
  return s >= StreamerState::Streaming && s <= StreamerState::UvcCaptureStall;
}

}  // namespace tessery::video
