#pragma once

// What the WebRTC module gives the core: everything that calls GStreamer. Core and module are
// built from the same sources at the same time, and a program loads only the module it carries,
// so C++ types cross freely.

#include "webrtc/universal_session.hpp"

#include <memory>

namespace tessery::webrtc {

inline constexpr const char* kSessionModuleFile = "tessery-webrtc.so";
inline constexpr const char* kSessionModuleEntry = "tessery_webrtc_module";

struct SessionModule {
  std::shared_ptr<UniversalSession> (*create_session)(SessionOptions options);
  /// Initialises GStreamer and makes the process's DTLS certificate.
  void (*prepare_dtls_certificate)();
  /// Ends GStreamer's and GLib's idle pool threads; at the process's end.
  void (*end_idle_threads)();
};

}  // namespace tessery::webrtc
