#pragma once

#include "app_state.hpp"
#include "config/sections.hpp"
#include "web/routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessery::web::handlers {

enum class MdnsMode { disabled, query_only, query_and_gather };

/// "disabled", "query_only", "query_and_gather".
std::string_view mdns_mode_name(MdnsMode mode);
/// The mode a value of ONDREL_WEBRTC_MDNS_MODE names; query-only for anything else.
MdnsMode parse_mdns_mode(std::optional<std::string_view> value);
/// The mode of this process's environment.
MdnsMode read_mdns_mode();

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
