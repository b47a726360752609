#pragma once

#include "error.hpp"
#include "web/http.hpp"

#include <string_view>

namespace tessery::web {

/// {"success":false,"message":...} with "content-type: application/json"; status 200, which the
/// caller changes where needed.
Response error_json_response(std::string_view message);

/// The one answer to a handler's failure: logs "Request failed" and answers 200 with the error
/// body.
Response app_error_into_response(AppError error);

}  // namespace tessery::web
