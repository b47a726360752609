#pragma once

#include "app_state.hpp"
#include "web/http.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessery::redfish {

/// The user name and password of a Basic credential's Base64 text (what follows "Basic "):
/// nothing when it does not decode, is not UTF-8, has no ":" or an empty user name.
std::optional<std::pair<std::string, std::string>> parse_basic_credentials(std::string_view text);

/// Whether a Redfish path (the "/redfish" prefix removed) passes without credentials once the
/// appliance is set up.
bool is_exempt(std::string_view path, web::Method method);

/// The guard in front of every route below "/redfish/": nothing when the request may go on
/// (the session or the user is then stored in `request`), else its refusal. `path` is the path
/// with the "/redfish" prefix removed.
asio::awaitable<std::optional<web::Response>> redfish_auth(std::shared_ptr<AppState> state,
                                                           web::Request& request, std::string path);

}  // namespace tessery::redfish
