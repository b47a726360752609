#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessery::utils {

/// The deepest nesting of objects and arrays a JSON text from outside may have, as the
/// configuration reader allows.
inline constexpr std::size_t kMaxJsonDepth = 128;

/// Parses `text` as nlohmann's parser does with a callback, but refuses a document nested deeper
/// than `kMaxJsonDepth` at the first container too many, before it is built: a deep document
/// otherwise costs many times its own size in memory before anything can look at it. The refusal
/// is the parser's own `parse_error` ("recursion limit exceeded"). `on_event` is called as the
/// parser's callback is; `true` keeps the value.
template <class JsonT, class Callback>
JsonT parse_json_bounded(std::string_view text, Callback on_event) {
  using Event = typename JsonT::parse_event_t;
  return JsonT::parse(text, [&](int depth, Event event, JsonT& parsed) {
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonDepth)
      throw JsonT::parse_error::create(101, 0, "recursion limit exceeded", nullptr);
    return on_event(depth, event, parsed);
  });
}

template <class JsonT>
JsonT parse_json_bounded(std::string_view text) {
  return parse_json_bounded<JsonT>(text, [](int, auto, JsonT&) { return true; });
}

/// As `parse_json_bounded`, and notes the first member name that one object repeats in
/// `duplicate`, as a typed reader would refuse it (the document is still parsed whole).
template <class JsonT>
JsonT parse_json_bounded_unique(std::string_view text, std::optional<std::string>& duplicate) {
  using Event = typename JsonT::parse_event_t;
  // Each open object keeps its member names.
  std::vector<std::set<std::string>> keys;
  return parse_json_bounded<JsonT>(text, [&](int, Event event, JsonT& parsed) {
    if (event == Event::object_start)
      keys.emplace_back();
    else if (event == Event::object_end && !keys.empty())
      keys.pop_back();
    else if (event == Event::key && !keys.empty() &&
             !keys.back().insert(parsed.template get<std::string>()).second && !duplicate)
      duplicate = parsed.template get<std::string>();
    return true;
  });
}

}  // namespace tessery::utils
