/*
 * Builds the status line, headers and closing blank line of a buffered HTTP answer in a single
 * string. A first pass over the headers both rejects what this path must not write and adds up the
 * space needed; only then is text appended, so a refusal costs no allocation. The server's write
 * path falls back to Beast's own message types when it gets no value.
 */
#include "web/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace tessery::web {
namespace {

namespace http = boost::beast::http;

// Setting bit 0x20 folds ASCII letters: 'C' (0x43) and 'c' (0x63) both become 0x63. A few
// non-letters fold together too, such as '[' and '{', but a false match here only sends the
// response down the slower path.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y && (x | 0x20) != (y | 0x20)) return false;
  }
  return true;
}

bool breaks_line(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The largest 64-bit value has 20 digits, so 24 characters suffice and the conversion result needs
// no check.
void append_number(std::string& out, std::size_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::optional<std::string> format_response_head(const Response& response, bool head,
                                                unsigned version, bool keep_alive) {
  unsigned status = response.status;
  if (status < 200 || status > 999 || status == 204 || status == 304) return std::nullopt;
  std::size_t size = 64;
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "connection") || iequals(name, "content-length") ||
        iequals(name, "transfer-encoding") || breaks_line(name) || breaks_line(value))
      return std::nullopt;
    // The 4 counts the ": " and the line break around each value. The total only sizes the
    // reservation; the string still grows if it falls short.
    size += name.size() + value.size() + 4;
  }
  auto reason = http::obsolete_reason(http::int_to_status(status));

  std::string out;
  out.reserve(size + reason.size());
  out += "HTTP/";
  // The version is major times ten plus minor: 11 gives '1' and '1', 10 gives '1' and '0'.
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  append_number(out, status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // Beast's own order: a HEAD answer gets its length before the keep-alive choice, a full
  // answer after it.
  auto length = [&] {
    out += "Content-Length: ";
    append_number(out, response.body.size());
    out += "\r\n";
  };
  if (head) length();
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (!head) length();
  out += "\r\n";
  return out;
}

}  // namespace tessery::web
