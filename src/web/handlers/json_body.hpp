#pragma once

#include "web/http.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>

namespace tessery::web::handlers {

using Json = nlohmann::json;

/// The JSON extractor's refusal: a plain-text client error, answered before the handler's own
/// steps run.
struct BodyRejected {
  unsigned status;
  std::string text;
  Response response() const { return Response::text(status, text); }
};

/// A request body read as one JSON object: 415 without a JSON content type, 400 when it is not
/// JSON, 422 when it is not an object or gives a key twice.
std::expected<Json, BodyRejected> json_object_body(const Request& request);
/// The same checks without the object rule, for bodies that may also be an array.
std::expected<Json, BodyRejected> json_value_body(const Request& request);

/// A request body for the record `name` with the members `fields`: an object, or an array that
/// gives every member in that order (read back as the object).
std::expected<Json, BodyRejected> json_record_body(const Request& request, std::string_view name,
                                                   std::initializer_list<const char*> fields);

/// Members of a decoded object. A wrong type is a 422 refusal; null and absent read as nothing.
/// A required member that is absent is refused too.
std::expected<std::string, BodyRejected> required_string(const Json& object, const char* name);
std::expected<std::optional<std::string>, BodyRejected> optional_string(const Json& object,
                                                                        const char* name);
std::expected<std::optional<std::uint32_t>, BodyRejected> optional_u32(const Json& object,
                                                                       const char* name);
std::expected<std::uint32_t, BodyRejected> required_u32(const Json& object, const char* name);
std::expected<std::optional<std::uint64_t>, BodyRejected> optional_u64(const Json& object,
                                                                       const char* name);
std::expected<std::optional<bool>, BodyRejected> optional_bool(const Json& object,
                                                               const char* name);

/// `ApiResponse` {"success":..,"message":..}; an absent message is null.
Response api_response(bool success, std::optional<std::string> message);

/// Unicode code points of UTF-8 text, as the length rules count them.
std::size_t count_chars(std::string_view text);

/// Why `name` cannot be a user name (too short, too long, blanks at either end), or nothing.
std::optional<std::string> username_problem(std::string_view name);

}  // namespace tessery::web::handlers
