/*
 * Checks how capture failures are sorted: reason texts into signal states, capture errors into a
 * recovery class and a throttle key, and open errors into lost device, no signal or other. The
 * tests pass literal inputs straight to the classifiers and compare the results, with no device,
 * thread or state shared between rows, so the order of the rows does not matter.
 */
#include "video/pipeline/capture_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessery::video::pipeline {
namespace {

TEST(CaptureErrors, ReasonTextsMatchExactly) {
  // The match is exact: "NO_SYNC" in upper case and "no_sync " with a trailing space both miss and
  // fall back to NoSignal instead of failing.
  const std::pair<const char*, NoSignalStatus> cases[] = {
      {"no_cable", NoSignalStatus::NoCable},         {"no_sync", NoSignalStatus::NoSync},
      {"out_of_range", NoSignalStatus::OutOfRange},  {"uvc_usb_error", NoSignalStatus::UvcUsbError},
      {"uvc_capture_stall", NoSignalStatus::UvcCaptureStall},
      {"no_signal", NoSignalStatus::NoSignal},       {"NO_SYNC", NoSignalStatus::NoSignal},
      {"no_sync ", NoSignalStatus::NoSignal},        {"", NoSignalStatus::NoSignal},
  };
  for (auto [text, status] : cases) EXPECT_EQ(signal_status_from_reason(text), status) << text;
}

TEST(CaptureErrors, CaptureClassesAndThrottleKeys) {
  struct Case {
    CaptureError error;
    CaptureErrorClass cls;
    std::string key;
  };
  // Class and key are independent: EIO and EPIPE are both transient but have different keys, while
  // EIO and ENODEV share a key and differ in class. A general error is sorted by its text, so
  // "dqbuf failed: EIO" is other, although the errno EIO is transient.
  const Case cases[] = {
      {CaptureError::general("v4l2_source_changed"), CaptureErrorClass::source_change, "capture_Other"},
      {CaptureError::timeout(), CaptureErrorClass::timeout, "capture_TimedOut"},
      {CaptureError::os(EIO), CaptureErrorClass::transient, "capture_Uncategorized"},
      {CaptureError::os(EPIPE), CaptureErrorClass::transient, "capture_BrokenPipe"},
      {CaptureError::os(EPROTO), CaptureErrorClass::usb_protocol, "capture_Uncategorized"},
      {CaptureError::os(ENODEV), CaptureErrorClass::device_lost, "capture_Uncategorized"},
      {CaptureError::os(ENXIO), CaptureErrorClass::device_lost, "capture_Uncategorized"},
      {CaptureError::os(ESHUTDOWN), CaptureErrorClass::device_lost, "capture_Uncategorized"},
      {CaptureError::os(EAGAIN), CaptureErrorClass::other, "capture_WouldBlock"},
      {CaptureError::os(EBUSY), CaptureErrorClass::other, "capture_ResourceBusy"},
      {CaptureError::general("dqbuf failed: EINVAL"), CaptureErrorClass::other, "capture_dqbuf_einval"},
      {CaptureError::general("dqbuf failed: EIO"), CaptureErrorClass::other, "capture_dqbuf"},
      {CaptureError::general("Failed to queue buffer: x"), CaptureErrorClass::other, "capture_Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(error_to_string(c.error));
    EXPECT_EQ(classify_capture_error(c.error), c.cls);
    EXPECT_EQ(classify_dqbuf_error(c.error), c.key);
  }
}

TEST(CaptureErrors, OpenErrorClasses) {
  EXPECT_EQ(classify_open_error(AppError::capture_no_signal("no_sync")), OpenErrorClass::no_signal);
  EXPECT_EQ(classify_open_error(AppError::video("Failed to open device: No such device (os error 19)")),
            OpenErrorClass::device_lost);
  // The number counts here, not the words: "Permission denied" with os error 2 is still a lost
  // device. The busy text below carries no number and ends up as other.
  EXPECT_EQ(classify_open_error(AppError::video("Failed to open device: Permission denied (os error 2)")),
            OpenErrorClass::device_lost);
  EXPECT_EQ(classify_open_error(AppError::video("Failed to open device: Device or resource busy")),
            OpenErrorClass::other);
}

}  // namespace
}  // namespace tessery::video::pipeline
