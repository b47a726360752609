#include "web/error_response.hpp"

#include "utils/log.hpp"

#include <nlohmann/json.hpp>

namespace tessery::web {

Response error_json_response(std::string_view message) {
  nlohmann::ordered_json body;
  body["success"] = false;
  body["message"] = std::string{message};
  return Response::json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response app_error_into_response(AppError error) {
  static auto log = utils::get_logger("tessery::web::error");
  auto text = error.message();
  // A refused request (a form value the server does not take) is no failure of the server: it
  // is logged, but not among the errors.
  const auto level =
      error.kind() == AppError::Kind::bad_request ? spdlog::level::warn : spdlog::level::err;
  log->log(level, "Request failed error_type=\"tessery::error::AppError\" error_message={:?}",
           text);
  auto response = error_json_response(text);
  response.status = 200;
  return response;
}

}  // namespace tessery::web
