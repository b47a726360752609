#pragma once

#include "app_state.hpp"
#include "config/sections.hpp"
#include "web/routes.hpp"
#include "webrtc/mdns_mode.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::web::handlers {

using webrtc::mdns_mode_name;
using webrtc::MdnsMode;
using webrtc::parse_mdns_mode;
using webrtc::read_mdns_mode;

struct IceServerEntry {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

/// The public STUN server offered when none is configured.
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";

/// The ICE servers offered to browsers for a stream section.
std::vector<IceServerEntry> ice_server_entries(const config::StreamConfig& stream);

/// POST /api/webrtc/session, /offer, /ice and /close, GET /api/webrtc/status and /ice-servers.
void register_webrtc_routes(Routes& routes, std::shared_ptr<AppState> state);

}  // namespace tessery::web::handlers
