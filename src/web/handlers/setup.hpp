#pragma once

#include "app_state.hpp"
#include "config/app_config.hpp"
#include "utils/json_writer.hpp"
#include "web/routes.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tessery::web::handlers {

/// The body of POST /api/setup/init.
struct SetupRequest {
  std::string username;
  std::string password;
  std::optional<std::string> video_device;
  std::optional<std::string> video_format;
  std::optional<std::uint32_t> video_width;
  std::optional<std::uint32_t> video_height;
  std::optional<std::uint32_t> video_fps;
  std::optional<std::string> audio_device;
  std::optional<std::string> hid_backend;
  std::optional<std::string> hid_ch9329_port;
  std::optional<std::uint32_t> hid_ch9329_baudrate;
  std::optional<std::string> hid_otg_udc;
  std::optional<std::string> hid_otg_profile;
  std::optional<tessery::config::OtgEndpointBudget> hid_otg_endpoint_budget;
  std::optional<bool> hid_otg_keyboard_leds;
  std::optional<bool> msd_enabled;
  std::optional<bool> ttyd_enabled;
  std::optional<bool> rustdesk_enabled;
};

/// Writes the present fields of a set-up into the configuration and marks it initialised.
void apply_setup_request(tessery::config::AppConfig& config, const SetupRequest& request);

/// The members of this build's platform profile, into the object `w` has open.
void write_platform_profile(utils::JsonWriter& w);

/// GET /api/setup and POST /api/setup/init (both public).
void register_setup_routes(Routes& routes, std::shared_ptr<AppState> state);

}  // namespace tessery::web::handlers
