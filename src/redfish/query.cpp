#include "redfish/query.hpp"

#include "redfish/error.hpp"

#include <fmt/format.h>

namespace tessery::redfish {

std::expected<QueryOptions, web::Response> read_query(std::string_view query) {
  QueryOptions options;
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = web::percent_decode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>{std::string{}}
                                              : web::percent_decode(pair.substr(eq + 1), true);
    if (!key || !value)
      return std::unexpected(simple_error(400, "Base.1.18.QueryParameterValueFormatError",
                                          "A query parameter is not validly percent-encoded"));
    if (key->starts_with('$'))
      return std::unexpected(
          simple_error(501, "Base.1.18.QueryParameterUnsupported",
                       fmt::format("The query parameter '{}' is not supported", *key)));
    if (*key == "only") {
      if (!value->empty())
        return std::unexpected(simple_error(
            400, "Base.1.18.QueryParameterValueFormatError",
            fmt::format("The value '{}' for the parameter only is of a different format than the "
                        "parameter can accept",
                        *value)));
      options.only = true;
    }
  }
  return options;
}

}  // namespace tessery::redfish
