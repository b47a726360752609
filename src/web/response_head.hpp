#pragma once

#include "web/http.hpp"

#include <optional>
#include <string>

namespace tessery::web {

/// The head of a buffered response, byte for byte as Beast's serializer writes it (status line,
/// the response's headers in order, then Connection and Content-Length as the keep-alive choice
/// and the body call for), built in one string. None where Beast's own rules must decide: a
/// status without a body (1xx, 204, 304), a Connection or framing header set by the handler, or
/// a line break in a header. `head`: the answer to a HEAD request, which sends no body.
std::optional<std::string> format_response_head(const Response& response, bool head,
                                                unsigned version, bool keep_alive);

}  // namespace tessery::web
