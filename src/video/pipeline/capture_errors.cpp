/*
 * Sorts open errors, capture errors and bridge signal states into the small classes on which the
 * capture loop branches, and into the text keys that it sends and logs. Reason keys work both
 * ways: reason_key writes them and signal_status_from_reason reads them back. For a failed frame,
 * classify_capture_error chooses the reaction, and classify_dqbuf_error then names what ended up
 * as other. The functions keep no state between calls.
 */
#include "video/pipeline/capture_errors.hpp"

#include <cerrno>

namespace tessery::video::pipeline {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

/// The error kind names callers of the capture API already log and match on.
std::string_view errno_kind(int e) {
  switch (e) {
    case ENOENT: return "NotFound";
    case EPERM: case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "QuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    case EINPROGRESS: return "InProgress";
    // An errno without a case, such as EIO, would give "capture_Uncategorized"; the capture loop
    // sorts EIO out earlier as transient.
    default: return "Uncategorized";
  }
}

}  // namespace

std::string_view debug_name(NoSignalStatus s) {
  switch (s) {
    case NoSignalStatus::NoCable: return "NoCable";
    case NoSignalStatus::NoSync: return "NoSync";
    case NoSignalStatus::OutOfRange: return "OutOfRange";
    case NoSignalStatus::NoSignal: return "NoSignal";
    case NoSignalStatus::UvcUsbError: return "UvcUsbError";
    case NoSignalStatus::UvcCaptureStall: return "UvcCaptureStall";
  }
  return "NoSignal";
}

std::string_view reason_key(NoSignalStatus s) {
  switch (s) {
    case NoSignalStatus::NoCable: return "no_cable";
    case NoSignalStatus::NoSync: return "no_sync";
    case NoSignalStatus::OutOfRange: return "out_of_range";
    case NoSignalStatus::NoSignal: return "no_signal";
    case NoSignalStatus::UvcUsbError: return "uvc_usb_error";
    case NoSignalStatus::UvcCaptureStall: return "uvc_capture_stall";
  }
  return "no_signal";
}

NoSignalStatus signal_status_from_reason(std::string_view reason) {
  // NoSignal is left out because it is the fallback: "no_signal", an empty text and an unknown
  // text end there alike. A new status has to be added to this list too, or its own key reads back
  // as NoSignal.
  for (auto s : {NoSignalStatus::NoCable, NoSignalStatus::NoSync, NoSignalStatus::OutOfRange,
                 NoSignalStatus::UvcUsbError, NoSignalStatus::UvcCaptureStall})
    if (reason == reason_key(s)) return s;
  return NoSignalStatus::NoSignal;
}

NoSignalStatus no_signal_status(SignalStatus::Kind kind) {
  switch (kind) {
    case SignalStatus::Kind::NoCable: return NoSignalStatus::NoCable;
    case SignalStatus::Kind::NoSync: return NoSignalStatus::NoSync;
    case SignalStatus::Kind::OutOfRange: return NoSignalStatus::OutOfRange;
    // Kinds that are no loss at all land here as well, so callers test is_locked() before they ask
    // for a status.
    default: return NoSignalStatus::NoSignal;
  }
}

OpenErrorClass classify_open_error(const AppError& error) {
  // The kind is tested before the text, so a no-signal error keeps its class even if its message
  // contains one of the marks below.
  if (error.kind() == AppError::Kind::capture_no_signal) return OpenErrorClass::no_signal;
  auto text = error.message();
  // The match is by substring on the message: "No such device" also catches the longer "No such
  // device or address".
  for (std::string_view mark : {"No such file or directory", "No such device", "os error 2",
                                "ENODEV", "ENXIO", "ESHUTDOWN"})
    if (contains(text, mark)) return OpenErrorClass::device_lost;
  return OpenErrorClass::other;
}

CaptureErrorClass classify_capture_error(const CaptureError& error) {
  // Comes before the tests on kind, so a source change is recognised whichever kind carries it.
  if (is_source_change_error(error)) return CaptureErrorClass::source_change;
  if (error.kind == CaptureError::Kind::timeout) return CaptureErrorClass::timeout;
  // From here on errnum decides, and it is consulted for OS errors only.
  if (error.kind != CaptureError::Kind::os) return CaptureErrorClass::other;
  switch (error.errnum) {
    case EIO: case EPIPE: return CaptureErrorClass::transient;
    case EPROTO: return CaptureErrorClass::usb_protocol;
    case ENXIO: case ENODEV: case ESHUTDOWN: return CaptureErrorClass::device_lost;
    default: return CaptureErrorClass::other;
  }
}

std::string classify_dqbuf_error(const CaptureError& error) {
  auto text = error_to_string(error);
  // The narrower test has to come first, since a text with EINVAL also passes the plain "dqbuf
  // failed" test. An OS error with EBUSY whose text lacks "dqbuf failed" falls through both and
  // becomes "capture_ResourceBusy".
  if (contains(text, "dqbuf failed") && contains(text, "EINVAL")) return "capture_dqbuf_einval";
  if (contains(text, "dqbuf failed")) return "capture_dqbuf";
  if (error.kind == CaptureError::Kind::os) return "capture_" + std::string(errno_kind(error.errnum));
  if (error.kind == CaptureError::Kind::timeout) return "capture_TimedOut";
  return "capture_Other";
}

}  // namespace tessery::video::pipeline
