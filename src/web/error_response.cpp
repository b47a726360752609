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
  // Only a fault of the server itself is an error. A refused request (a form value or a capture
  // size the device does not take, an offer while the device is away) is answered and logged,
  // but not among the errors.
  using Kind = AppError::Kind;
  const auto kind = error.kind();
  const bool fault = kind == Kind::internal || kind == Kind::persistence || kind == Kind::io ||
                     kind == Kind::serialization;
  const auto level = fault ? spdlog::level::err : spdlog::level::warn;
  log->log(level, "Request failed error_type=\"tessery::error::AppError\" error_message={:?}",
           text);
  auto response = error_json_response(text);
  response.status = 200;
  return response;
}

}  // namespace tessery::web
