#include "redfish/error.hpp"

#include "utils/json_writer.hpp"

namespace tessery::redfish {

std::string redfish_error_body(const RedfishError& error) {
  std::string out;
  out.reserve(128);
  utils::JsonWriter w{out};
  w.begin_object().key("error").begin_object();
  w.key("code").value(error.code).key("message").value(error.message);
  if (!error.extended_info.empty()) {
    w.key("@Message.ExtendedInfo").raw("[");
    bool first = true;
    for (const auto& m : error.extended_info) {
      if (!first) out += ',';
      first = false;
      utils::JsonWriter entry{out};
      entry.begin_object();
      entry.key("@odata.type").value(m.odata_type);
      entry.key("MessageId").value(m.message_id);
      entry.key("Message").value(m.message);
      entry.key("Severity").value(m.severity);
      entry.key("Resolution").value(m.resolution);
      entry.end_object();
    }
    out += ']';
  }
  w.end_object().end_object();
  return out;
}

web::Response redfish_error_response(const RedfishError& error, unsigned status) {
  return web::Response::json(redfish_error_body(error), status);
}

RedfishError invalid_credentials_error() {
  return {"Base.1.18.AuthenticationRequired",
          "Invalid username or password",
          {{"#Message.v1_2_1.Message", "Base.1.18.InvalidCredentials",
            "Invalid username or password", "Critical", "Correct the credentials and retry"}}};
}

web::Response too_many_attempts() {
  return simple_error(503, "Base.1.18.ServiceUnavailable",
                      "Too many login attempts, try again in a few seconds");
}

web::Response resource_not_found() {
  return simple_error(404, "Base.1.18.ResourceNotFound", "The requested resource was not found");
}

web::Response simple_error(unsigned status, std::string code, std::string message) {
  return redfish_error_response({std::move(code), std::move(message), {}}, status);
}

}  // namespace tessery::redfish
