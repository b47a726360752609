#pragma once

#include "web/http.hpp"

#include <expected>
#include <string_view>

namespace tessery::redfish {

/// The query parameters of a Redfish GET that the service honours.
struct QueryOptions {
  bool only = false;  // a collection of one member answers with that member
};

/// Reads a GET's query string: a "$" parameter (none is supported) answers 501, a parameter
/// that does not decode or an "only" with a value answers 400; any other name is ignored.
std::expected<QueryOptions, web::Response> read_query(std::string_view query);

}  // namespace tessery::redfish
