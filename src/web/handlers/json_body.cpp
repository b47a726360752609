/*
 * Turns a request body into checked JSON and hands its members to handlers one at a time, with
 * each refusal returned as a value carrying its status and text. json_value_body does the
 * content-type and parse steps; the object and record readers call it first and then add a rule
 * about the shape. The member readers work on the object that comes out. Two helpers at the end
 * build the plain success reply and check user names.
 */
#include "web/handlers/json_body.hpp"

#include "utils/json_depth.hpp"
#include "utils/json_writer.hpp"

#include <fmt/format.h>

#include <cctype>
#include <limits>

namespace tessery::web::handlers {
namespace {

constexpr std::string_view kNoJsonType = "Expected request with `Content-Type: application/json`";

BodyRejected deserialize_failure(std::string reason) {
  return {422, fmt::format("Failed to deserialize the JSON body into the target type: {}", reason)};
}

// Folds null into absent, so the optional readers need a single test. The pointer aims into
// `object` and is good only while that object lives unchanged.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::expected<Json, BodyRejected> json_value_body(const Request& request) {
  if (!request.has_json_content_type())
    return std::unexpected(BodyRejected{415, std::string{kNoJsonType}});
  // A repeated member refuses the body, as a typed reader would.
  std::optional<std::string> duplicate;
  Json json;
  try {
    json = utils::parse_json_bounded_unique<Json>(request.body, duplicate);
  } catch (const Json::exception& e) {
    return std::unexpected(
        BodyRejected{400, fmt::format("Failed to parse the request body as JSON: {}", e.what())});
  }
  // The text did parse, so a repeated key is answered with 422 and not with the 400 of a syntax
  // error.
  if (duplicate)
    return std::unexpected(deserialize_failure(fmt::format("duplicate field `{}`", *duplicate)));
  return json;
}

std::expected<Json, BodyRejected> json_object_body(const Request& request) {
  auto json = json_value_body(request);
  // A failed read skips this test and goes back with the status it already has.
  if (json && !json->is_object()) return std::unexpected(deserialize_failure("expected an object"));
  return json;
}

std::expected<Json, BodyRejected> json_record_body(const Request& request, std::string_view name,
                                                   std::initializer_list<const char*> fields) {
  auto json = json_value_body(request);
  if (!json) return json;
  // An object passes without being compared with `fields`; a missing member shows only when a
  // member reader asks for it.
  if (json->is_object()) return json;
  if (!json->is_array())
    return std::unexpected(deserialize_failure(fmt::format("expected struct {}", name)));
  if (json->size() != fields.size())
    return std::unexpected(
        deserialize_failure(fmt::format("invalid length {}, expected struct {} with {} elements",
                                        json->size(), name, fields.size())));
  // Positions become names: with the fields "a" and "b", the array [1, null] is read back as {"a":
  // 1, "b": null}. The length check above keeps `i` inside the array.
  Json object = Json::object();
  std::size_t i = 0;
  for (const char* field : fields) object[field] = std::move((*json)[i++]);
  return object;
}

std::expected<std::string, BodyRejected> required_string(const Json& object, const char* name) {
  auto it = object.find(name);
  // The lookup does not go through `member`, so a null is present here and is refused as a wrong
  // type, not as a missing field.
  if (it == object.end())
    return std::unexpected(deserialize_failure(fmt::format("missing field `{}`", name)));
  if (!it->is_string())
    return std::unexpected(deserialize_failure(fmt::format("{}: expected a string", name)));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, BodyRejected> optional_string(const Json& object,
                                                                        const char* name) {
  auto* v = member(object, name);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string())
    return std::unexpected(deserialize_failure(fmt::format("{}: expected a string", name)));
  return std::optional<std::string>{v->get<std::string>()};
}

std::expected<std::optional<std::uint32_t>, BodyRejected> optional_u32(const Json& object,
                                                                       const char* name) {
  auto* v = member(object, name);
  if (!v) return std::optional<std::uint32_t>{};
  // The parser stores -1 as signed and 1.0 as floating point, so both fail the first test. The
  // value is compared at 64 bits before it is narrowed: 4294967295 passes, while 4294967296 is
  // refused instead of wrapping to 0.
  if (!v->is_number_unsigned() ||
      v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        deserialize_failure(fmt::format("{}: expected an unsigned 32-bit integer", name)));
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(v->get<std::uint64_t>())};
}

std::expected<std::optional<std::uint64_t>, BodyRejected> optional_u64(const Json& object,
                                                                       const char* name) {
  auto* v = member(object, name);
  if (!v) return std::optional<std::uint64_t>{};
  if (!v->is_number_unsigned())
    return std::unexpected(
        deserialize_failure(fmt::format("{}: expected an unsigned 64-bit integer", name)));
  return std::optional<std::uint64_t>{v->get<std::uint64_t>()};
}

std::expected<std::uint32_t, BodyRejected> required_u32(const Json& object, const char* name) {
  // Presence is tested first because optional_u32 gives the same empty result for absent and for
  // null. A null passes this test and is refused below as a wrong type.
  if (!object.contains(name))
    return std::unexpected(deserialize_failure(fmt::format("missing field `{}`", name)));
  auto value = optional_u32(object, name);
  if (!value) return std::unexpected(value.error());
  if (!*value)
    return std::unexpected(
        deserialize_failure(fmt::format("{}: expected an unsigned 32-bit integer", name)));
  return **value;
}

std::expected<std::optional<bool>, BodyRejected> optional_bool(const Json& object,
                                                               const char* name) {
  auto* v = member(object, name);
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean())
    return std::unexpected(deserialize_failure(fmt::format("{}: expected a boolean", name)));
  return std::optional<bool>{v->get<bool>()};
}

Response api_response(bool success, std::optional<std::string> message) {
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("success").value(success).key("message").value(message).end_object();
  return Response::json(std::move(out));
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts once.
  // Malformed text is not detected.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<std::string> username_problem(std::string_view name) {
  constexpr std::size_t kLongest = 64;
  // The lower limit also protects front() and back() below, since an empty name returns here.
  if (count_chars(name) < 2) return "Username must be at least 2 characters";
  if (count_chars(name) > kLongest)
    return "Username must be at most " + std::to_string(kLongest) + " characters";
  // A name that differs from the typed one only by a blank can never be signed in with.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  if (blank(name.front()) || blank(name.back()))
    return "Username must not start or end with a blank";
  return std::nullopt;
}

}  // namespace tessery::web::handlers
