#pragma once

#include "config/sections.hpp"
#include "error.hpp"

#include <string>
#include <string_view>

namespace tessery::config {

/// The whole configuration: one JSON document, stored as the row `app_config`.
struct AppConfig {
  bool initialized = false;
  AuthConfig auth;
  VideoConfig video;
  HidConfig hid;
  MsdConfig msd;
  AtxConfig atx;
  AudioConfig audio;
  StreamConfig stream;
  WebConfig web;
  ExtensionsConfig extensions;
  RustDeskConfig rustdesk;
  RtspConfig rtsp;
  RedfishConfig redfish;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

inline AppConfig clone_app_config(const AppConfig& c) { return c; }

/// The compact JSON text of the document. Cannot fail.
std::string serialize_app_config(const AppConfig& config);
/// All or nothing; the error is `AppError::config` with the reader's message and position.
Result<AppConfig> deserialize_app_config(std::string_view text);

/// The JSON object of one section, as the document writes it.
std::string to_json(const AuthConfig&);
std::string to_json(const VideoConfig&);
std::string to_json(const HidConfig&);
std::string to_json(const OtgDescriptorConfig&);
std::string to_json(const OtgHidFunctions&);
std::string to_json(const MsdConfig&);
std::string to_json(const AtxConfig&);
std::string to_json(const AtxKeyConfig&);
std::string to_json(const AtxLedConfig&);
std::string to_json(const AudioConfig&);
std::string to_json(const StreamConfig&);
std::string to_json(const BitratePreset&);
std::string to_json(const WebConfig&);
std::string to_json(const ExtensionsConfig&);
std::string to_json(const TtydConfig&);
std::string to_json(const GostcConfig&);
std::string to_json(const EasytierConfig&);
std::string to_json(const RustDeskConfig&);
std::string to_json(const RtspConfig&);
std::string to_json(const RedfishConfig&);

inline std::string serialize_stream_config(const StreamConfig& c) { return to_json(c); }
inline std::string serialize_otg_hid_functions(const OtgHidFunctions& c) { return to_json(c); }

/// Reads one section from a whole JSON text by the document's rules. Instantiated for every
/// section record above.
template <class T>
Result<T> from_json(std::string_view text);

}  // namespace tessery::config
