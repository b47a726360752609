#pragma once

#include "auth/session_store.hpp"
#include "web/http.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tessery::web {

/// The close code of a socket whose session ended (policy violation).
inline constexpr std::uint16_t kSessionEndedCloseCode = 1008;
/// How long a peer may take to answer the close frame before the connection is dropped.
inline constexpr auto kSessionCloseGrace = std::chrono::seconds(5);

/// Serves the socket with `serve` and closes it soon after the session it was opened with ends
/// (logout, a newer login, a password change, expiry). The close reason is the text a request
/// with that session would now be refused with. The router wraps every WebSocket route reached
/// with a session.
UpgradeHandler close_with_session(UpgradeHandler serve, auth::SessionStore sessions,
                                  std::shared_ptr<const auth::RevokedSessions> revoked,
                                  std::string session_id);

}  // namespace tessery::web
