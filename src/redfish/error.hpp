#pragma once

#include "web/http.hpp"

#include <string>
#include <vector>

namespace tessery::redfish {

/// One entry of "@Message.ExtendedInfo".
struct RedfishMessage {
  std::string odata_type;
  std::string message_id;
  std::string message;
  std::string severity;
  std::string resolution;
};

struct RedfishError {
  std::string code;
  std::string message;
  std::vector<RedfishMessage> extended_info;
};

/// {"error":{"code":..,"message":..[,"@Message.ExtendedInfo":[..]]}}, compact; the member is left
/// out when there is no extended information.
std::string redfish_error_body(const RedfishError& error);
/// The error body as "application/json" with the caller's status.
web::Response redfish_error_response(const RedfishError& error, unsigned status);

/// 401 for refused credentials (the guard, session creation).
RedfishError invalid_credentials_error();
/// 503 for a password check refused because too many attempts from its address wait already:
/// nothing was checked, so it must not read as refused credentials.
web::Response too_many_attempts();
/// 404 "Base.1.18.ResourceNotFound" without extended information.
web::Response resource_not_found();
/// A body of `code` and `message` only.
web::Response simple_error(unsigned status, std::string code, std::string message);

}  // namespace tessery::redfish
