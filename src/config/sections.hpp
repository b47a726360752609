#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessery::config {

struct WebConfig {
  std::vector<std::string> bind_addresses;
  std::string bind_address = "0.0.0.0";
  std::uint16_t http_port = 8080;
  std::uint16_t https_port = 8443;
  bool https_enabled = false;
  std::optional<std::string> ssl_cert_path;
  std::optional<std::string> ssl_key_path;
};

struct AudioConfig {
  bool enabled = false;
  std::string device;
  std::string quality = "balanced";
};

struct TtydConfig {
  bool enabled = false;
  std::string shell = "/bin/bash";
};

struct OtgDescriptorConfig {
  std::uint16_t vendor_id = 0x1d6b;
  std::uint16_t product_id = 0x0104;
  std::string manufacturer = "Tessery";
  std::string product = "Tessery USB Device";
  std::optional<std::string> serial_number;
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
  bool consumer = true;
  bool mouse_absolute = true;
  bool mouse_relative = true;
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
};

WebConfig default_web_config();
AudioConfig default_audio_config();
TtydConfig default_ttyd_config();
OtgDescriptorConfig default_otg_descriptor_config();
HidConfig default_hid_config();

}  // namespace tessery::config
