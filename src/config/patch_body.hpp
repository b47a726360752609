#pragma once

#include "error.hpp"
#include "utils/json_depth.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

/// The typed member readers of a section's PATCH body: a member that is absent or null is not
/// changed; one of the wrong type refuses the whole body with a reason naming it.
namespace tessery::config::patch {

using Json = nlohmann::json;

struct Refused {
  std::string reason;
};

inline const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
std::optional<T> unsigned_member(const Json& object, const char* name) {
  auto* v = member(object, name);
  if (!v) return std::nullopt;
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<T>::max())
    throw Refused{fmt::format("{}: expected an unsigned {}-bit integer", name, sizeof(T) * 8)};
  return static_cast<T>(v->get<std::uint64_t>());
}

inline std::optional<bool> bool_member(const Json& object, const char* name) {
  auto* v = member(object, name);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw Refused{fmt::format("{}: expected a boolean", name)};
  return v->get<bool>();
}

inline std::optional<std::string> string_member(const Json& object, const char* name) {
  auto* v = member(object, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Refused{fmt::format("{}: expected a string", name)};
  return v->get<std::string>();
}

/// `names[i]` is the text of the enumerator `E(i)`. With `list_expected` the refusal names the
/// texts it accepts.
template <class E, std::size_t N>
std::optional<E> enum_member(const Json& object, const char* name,
                             const std::array<const char*, N>& names, bool list_expected = false) {
  auto text = string_member(object, name);
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i)
    if (*text == names[i]) return static_cast<E>(i);
  if (!list_expected) throw Refused{fmt::format("{}: unknown variant `{}`", name, *text)};
  std::string expected;
  for (std::size_t i = 0; i < N; ++i)
    expected += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == N ? " or " : ", "), names[i]);
  throw Refused{fmt::format("{}: unknown variant `{}`, expected one of {}", name, *text, expected)};
}

inline const Json* object_member(const Json& object, const char* name) {
  auto* v = member(object, name);
  if (v && !v->is_object()) throw Refused{fmt::format("{}: expected an object", name)};
  return v;
}

/// Parses `body` as one JSON object (bounded in depth, each member named once) and hands it to
/// `read`, which builds the update with the readers above; a refusal or a parse error is a bad
/// request.
template <class Read>
auto read_patch_body(std::string_view body, Read read) -> Result<decltype(read(Json{}))> {
  try {
    std::optional<std::string> duplicate;
    auto json = utils::parse_json_bounded_unique<Json>(body, duplicate);
    if (duplicate) throw Refused{fmt::format("duplicate field `{}`", *duplicate)};
    if (!json.is_object()) throw Refused{"expected an object"};
    return read(json);
  } catch (const Refused& r) {
    return fail(
        AppError::bad_request(fmt::format("Failed to deserialize the JSON body: {}", r.reason)));
  } catch (const Json::exception& e) {
    return fail(AppError::bad_request(fmt::format("Failed to parse the JSON body: {}", e.what())));
  }
}

}  // namespace tessery::config::patch
