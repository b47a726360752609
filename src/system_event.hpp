#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessery {

/// Already-serialised compact JSON, written into an event unchanged.
struct RawJson {
  std::string text;
};

enum class DeviceKind : std::uint8_t { video, audio };

struct StreamModeSwitching {
  std::string transition_id;
  std::string to_mode;
  std::string from_mode;
};
struct StreamStateChanged {
  std::string state;
  std::optional<std::string> device;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> next_retry_ms;
};
struct StreamConfigChanging {
  std::optional<std::string> transition_id;
  std::string reason;
};
struct StreamConfigApplied {
  std::optional<std::string> transition_id;
  std::string device;
  std::pair<std::uint32_t, std::uint32_t> resolution;
  std::string format;
  std::uint32_t fps = 0;
};
struct StreamDeviceLost {
  DeviceKind kind = DeviceKind::video;
  std::string device;
  std::string reason;
};
struct StreamReconnecting {
  std::string device;
  std::uint32_t attempt = 0;
};
struct StreamRecovered {
  std::string device;
};
struct StreamWebrtcReady {
  std::optional<std::string> transition_id;
  std::string codec;
  bool hardware = false;
};
struct WebrtcIceCandidate {
  std::string session_id;
  RawJson candidate;
};
struct WebrtcIceComplete {
  std::string session_id;
};
struct ClientStat {
  std::string id;
  std::uint32_t fps = 0;
  std::uint64_t connected_secs = 0;
};
struct StreamStatsUpdate {
  std::uint64_t clients = 0;
  std::map<std::string, ClientStat> clients_stat;
};
struct StreamModeChanged {
  std::optional<std::string> transition_id;
  std::string mode;
  std::string previous_mode;
};
struct StreamModeReady {
  std::string transition_id;
  std::string mode;
};
struct MsdUploadProgress {
  std::string upload_id;
  std::string filename;
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t total_bytes = 0;
  float progress_pct = 0;
};
struct MsdDownloadProgress {
  std::string download_id;
  std::string url;
  std::string filename;
  std::uint64_t bytes_downloaded = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<float> progress_pct;
  std::string status;
};

/// The state of every service as the web UI shows it.
struct DeviceInfo {
  struct Video {
    bool available = false;
    std::optional<std::string> device;
    std::optional<std::string> format;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
    std::uint32_t fps = 0;
    bool online = false;
    std::string stream_mode;
    bool config_changing = false;
    std::optional<std::string> error;
  };
  struct LedState {
    bool num_lock = false;
    bool caps_lock = false;
    bool scroll_lock = false;
    bool compose = false;
    bool kana = false;
  };
  struct Hid {
    bool available = false;
    std::string backend;
    bool initialized = false;
    bool online = false;
    bool supports_absolute_mouse = false;
    bool keyboard_leds_enabled = false;
    LedState led_state;
    std::optional<std::string> device;
    std::optional<std::string> error;
    std::optional<std::string> error_code;
  };
  struct Msd {
    bool available = false;
    std::string mode;
    bool connected = false;
    std::optional<std::string> image_id;
    std::optional<std::string> error;
  };
  struct Atx {
    bool available = false;
    std::string backend;
    bool initialized = false;
    bool power_on = false;
    std::optional<std::string> error;
  };
  struct Audio {
    bool available = false;
    bool streaming = false;
    std::optional<std::string> device;
    std::string quality;
    std::optional<std::string> error;
  };
  struct Ttyd {
    bool available = false;
    bool running = false;
  };

  Video video;
  Hid hid;
  std::optional<Msd> msd;
  std::optional<Atx> atx;
  std::optional<Audio> audio;
  Ttyd ttyd;
};

struct SystemDeviceInfo {
  DeviceInfo info;
};
struct Error {
  std::string message;
};

/// One bus event; the alternative's index fixes its topic.
using SystemEvent =
    std::variant<StreamModeSwitching, StreamStateChanged, StreamConfigChanging, StreamConfigApplied,
                 StreamDeviceLost, StreamReconnecting, StreamRecovered, StreamWebrtcReady,
                 WebrtcIceCandidate, WebrtcIceComplete, StreamStatsUpdate, StreamModeChanged,
                 StreamModeReady, MsdUploadProgress, MsdDownloadProgress, SystemDeviceInfo, Error>;

std::string_view event_topic(const SystemEvent& event) noexcept;

/// The compact JSON text {"event":topic,"data":{...}} sent to browsers.
std::string serialize_system_event(const SystemEvent& event);

}  // namespace tessery
