#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sections of the configuration document. Members are declared in the order in which the
// document writes them; default construction gives the defaults.
namespace tessery::config {

// ---- video and stream -------------------------------------------------------------------------

struct VideoConfig {
  std::optional<std::string> device;
  std::optional<std::string> format;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 30;
  std::uint32_t quality = 80;
  friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

enum class StreamMode : std::uint8_t { webrtc, mjpeg };
enum class EncoderType : std::uint8_t { auto_, software, vaapi, nvenc, qsv, amf, rkmpp, v4l2m2m };

struct BitratePreset {
  enum class Kind : std::uint8_t { speed, balanced, quality, custom };
  Kind kind = Kind::balanced;
  std::uint32_t custom_kbps = 0;  // only for `custom`

  static BitratePreset speed() { return {Kind::speed, 0}; }
  static BitratePreset balanced() { return {Kind::balanced, 0}; }
  static BitratePreset quality() { return {Kind::quality, 0}; }
  static BitratePreset custom(std::uint32_t kbps) { return {Kind::custom, kbps}; }

  std::uint32_t bitrate_kbps() const;
  /// The key-frame interval in frames at `fps`.
  std::uint32_t gop_size(std::uint32_t fps) const;
  /// "Balanced (4 Mbps)", "Custom (2500 kbps)", ...
  std::string display() const;
  /// "Balanced", "Custom(2500)", ...
  std::string short_name() const;
  friend bool operator==(const BitratePreset&, const BitratePreset&) = default;
};

struct StreamConfig {
  StreamMode mode = StreamMode::mjpeg;
  EncoderType encoder = EncoderType::auto_;
  BitratePreset bitrate_preset;
  std::optional<std::string> stun_server;
  std::optional<std::string> turn_server;
  std::optional<std::string> turn_username;
  std::optional<std::string> turn_password;
  bool auto_pause_enabled = false;
  std::uint64_t auto_pause_delay_secs = 10;
  std::uint64_t client_timeout_secs = 30;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// ---- HID and USB gadget -----------------------------------------------------------------------

struct OtgDescriptorConfig {
  std::uint16_t vendor_id = 0x1d6b;
  std::uint16_t product_id = 0x0104;
  std::string manufacturer = "Tessery";
  std::string product = "Tessery USB Device";
  std::optional<std::string> serial_number;
  friend bool operator==(const OtgDescriptorConfig&, const OtgDescriptorConfig&) = default;
};

enum class HidBackendKind : std::uint8_t { otg, ch9329, none };
enum class OtgHidProfile : std::uint8_t {
  full,
  full_no_consumer,
  legacy_keyboard,
  legacy_mouse_relative,
  custom,
};
enum class OtgEndpointBudget : std::uint8_t { auto_, five, six, unlimited };

struct OtgHidFunctions {
  bool keyboard = true;
  bool mouse_relative = true;
  bool mouse_absolute = true;
  bool consumer = true;
  friend bool operator==(const OtgHidFunctions&, const OtgHidFunctions&) = default;
};

struct HidConfig {
  HidBackendKind backend = HidBackendKind::none;
  std::optional<std::string> otg_udc;
  OtgDescriptorConfig otg_descriptor;
  OtgHidProfile otg_profile = OtgHidProfile::full;
  OtgEndpointBudget otg_endpoint_budget = OtgEndpointBudget::auto_;
  OtgHidFunctions otg_functions;
  bool otg_keyboard_leds = false;
  std::string ch9329_port = "/dev/ttyUSB0";
  std::uint32_t ch9329_baudrate = 9600;
  bool mouse_absolute = true;
  friend bool operator==(const HidConfig&, const HidConfig&) = default;
};

// ---- media, power and audio -------------------------------------------------------------------

struct MsdConfig {
  bool enabled = true;
  std::string msd_dir;
  friend bool operator==(const MsdConfig&, const MsdConfig&) = default;
};

enum class AtxDriver : std::uint8_t { gpio, usbrelay, serial, none };
enum class ActiveLevel : std::uint8_t { high, low };

struct AtxKeyConfig {
  AtxDriver driver = AtxDriver::none;
  std::string device;
  std::uint32_t pin = 0;
  ActiveLevel active_level = ActiveLevel::high;
  std::uint32_t baud_rate = 9600;
  friend bool operator==(const AtxKeyConfig&, const AtxKeyConfig&) = default;
};

struct AtxLedConfig {
  bool enabled = false;
  std::string gpio_chip;
  std::uint32_t gpio_pin = 0;
  bool inverted = false;
  friend bool operator==(const AtxLedConfig&, const AtxLedConfig&) = default;
};

struct AtxConfig {
  bool enabled = false;
  AtxKeyConfig power;
  AtxKeyConfig reset;
  AtxLedConfig led;
  std::string wol_interface;
  friend bool operator==(const AtxConfig&, const AtxConfig&) = default;
};

struct AudioConfig {
  bool enabled = false;
  std::string device;
  std::string quality = "balanced";
  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

// ---- web, authentication, RTSP and Redfish ----------------------------------------------------

struct WebConfig {
  std::uint16_t http_port = 8080;
  std::uint16_t https_port = 8443;
  std::vector<std::string> bind_addresses;
  std::string bind_address = "0.0.0.0";
  bool https_enabled = false;
  std::optional<std::string> ssl_cert_path;
  std::optional<std::string> ssl_key_path;
  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

struct AuthConfig {
  std::uint32_t session_timeout_secs = 86400;
  bool single_user_allow_multiple_sessions = false;
  bool totp_enabled = false;
  std::optional<std::string> totp_secret;
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

enum class RtspCodec : std::uint8_t { h264, h265 };

struct RtspConfig {
  bool enabled = false;
  std::string bind = "0.0.0.0";
  std::uint16_t port = 8554;
  std::string path = "live";
  bool allow_one_client = true;
  RtspCodec codec = RtspCodec::h264;
  std::optional<std::string> username;
  std::optional<std::string> password;
  friend bool operator==(const RtspConfig&, const RtspConfig&) = default;
};

struct RedfishConfig {
  bool enabled = false;
  friend bool operator==(const RedfishConfig&, const RedfishConfig&) = default;
};

// ---- RustDesk and extensions ------------------------------------------------------------------

/// 9 decimal digits, uniformly from 100000000 to 999999998, from a CSPRNG.
std::string generate_rustdesk_id();
/// 8 letters and digits, each uniformly from the 62, from a CSPRNG.
std::string random_alphanumeric_8();

struct RustDeskConfig {
  bool enabled = false;
  std::string rendezvous_server;
  std::optional<std::string> relay_server;
  std::optional<std::string> relay_key;
  std::string device_id = generate_rustdesk_id();
  std::string device_password = random_alphanumeric_8();
  std::optional<std::string> public_key;
  std::optional<std::string> private_key;
  std::optional<std::string> signing_public_key;
  std::optional<std::string> signing_private_key;
  std::optional<std::string> uuid;
  friend bool operator==(const RustDeskConfig&, const RustDeskConfig&) = default;
};

struct TtydConfig {
  bool enabled = false;
  std::string shell = "/bin/bash";
  friend bool operator==(const TtydConfig&, const TtydConfig&) = default;
};

struct GostcConfig {
  bool enabled = false;
  std::string addr;
  std::string key;  // left out of the document while empty
  bool tls = true;
  friend bool operator==(const GostcConfig&, const GostcConfig&) = default;
};

struct EasytierConfig {
  bool enabled = false;
  std::string network_name;
  std::string network_secret;             // left out while empty
  std::vector<std::string> peer_urls;     // left out while empty
  std::optional<std::string> virtual_ip;  // left out while absent
  friend bool operator==(const EasytierConfig&, const EasytierConfig&) = default;
};

struct ExtensionsConfig {
  TtydConfig ttyd;
  GostcConfig gostc;
  EasytierConfig easytier;
  friend bool operator==(const ExtensionsConfig&, const ExtensionsConfig&) = default;
};

enum class ExtensionId : std::uint8_t { ttyd, gostc, easytier };

// ---- defaults by name -------------------------------------------------------------------------

WebConfig default_web_config();
AudioConfig default_audio_config();
TtydConfig default_ttyd_config();
OtgDescriptorConfig default_otg_descriptor_config();
HidConfig default_hid_config();
RustDeskConfig default_rustdesk_config();

/// Deep copies; the records are plain values, so these are copies by value.
inline HidConfig clone_hid_config(const HidConfig& c) { return c; }
inline EasytierConfig clone_easytier_config(const EasytierConfig& c) { return c; }

// ---- enumeration texts ------------------------------------------------------------------------

std::string_view to_text(StreamMode v);
/// "WebRTC" or "Mjpeg", as log lines show a mode.
std::string_view stream_mode_name(StreamMode v);
std::string_view to_text(EncoderType v);
std::string_view to_text(HidBackendKind v);
std::string_view to_text(OtgHidProfile v);
std::string_view to_text(OtgEndpointBudget v);
std::string_view to_text(AtxDriver v);
std::string_view to_text(ActiveLevel v);
std::string_view to_text(RtspCodec v);
std::string_view to_text(ExtensionId v);

/// Exact texts (aliases included where the document accepts them).
std::optional<StreamMode> parse_stream_mode(std::string_view text);
std::optional<EncoderType> parse_encoder_type(std::string_view text);
std::optional<HidBackendKind> parse_hid_backend(std::string_view text);
std::optional<OtgHidProfile> parse_otg_profile(std::string_view text);
std::optional<OtgEndpointBudget> parse_otg_endpoint_budget(std::string_view text);
std::optional<AtxDriver> parse_atx_driver(std::string_view text);
std::optional<ActiveLevel> parse_active_level(std::string_view text);
std::optional<RtspCodec> parse_rtsp_codec(std::string_view text);

inline std::string_view serialize_otg_endpoint_budget(OtgEndpointBudget v) { return to_text(v); }

}  // namespace tessery::config
