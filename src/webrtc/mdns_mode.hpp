#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessery::webrtc {

/// How sessions treat mDNS (".local") ICE candidates, from ONDREL_WEBRTC_MDNS_MODE. The same mode
/// is announced to browsers and used by the sessions' ICE agents.
enum class MdnsMode { disabled, query_only, query_and_gather };

/// "disabled", "query_only", "query_and_gather".
std::string_view mdns_mode_name(MdnsMode mode);
/// The mode a value of ONDREL_WEBRTC_MDNS_MODE names; query-only for anything else.
MdnsMode parse_mdns_mode(std::optional<std::string_view> value);
/// The mode of this process's environment.
MdnsMode read_mdns_mode();

/// Whether an ICE candidate ("candidate:..." with or without "a=") names its host by an mDNS
/// name rather than an address.
bool is_mdns_candidate(std::string_view candidate);
/// The SDP without its mDNS candidate lines.
std::string without_mdns_candidates(std::string_view sdp);

}  // namespace tessery::webrtc
