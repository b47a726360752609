#include "web/http.hpp"

#include "auth/middleware.hpp"

#include <algorithm>
#include <cctype>

namespace tessery::web {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto end = list.find(',');
    auto item = list.substr(0, end);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Method parse_method(std::string_view name) {
  if (name == "GET") return Method::get;
  if (name == "HEAD") return Method::head;
  if (name == "POST") return Method::post;
  if (name == "PUT") return Method::put;
  if (name == "PATCH") return Method::patch;
  if (name == "DELETE") return Method::delete_;
  if (name == "OPTIONS") return Method::options;
  return Method::other;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
    case Method::options: return "OPTIONS";
    case Method::other: break;
  }
  return "OTHER";
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string_view> Request::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return std::string_view{value};
  return std::nullopt;
}

std::vector<std::string_view> Request::header_values(std::string_view lower_name) const {
  std::vector<std::string_view> values;
  for (const auto& [name, value] : headers)
    if (name == lower_name) values.emplace_back(value);
  return values;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return std::string_view{value};
  return std::nullopt;
}

std::vector<std::string> query_values(std::string_view query, std::string_view name,
                                      bool plus_as_space) {
  std::vector<std::string> values;
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = eq == std::string_view::npos ? std::optional<std::string>{std::string{}}
                                              : percent_decode(pair.substr(eq + 1), plus_as_space);
    values.push_back(value.value_or(std::string{}));
  }
  return values;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto end = rest.find('&');
    auto pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string{};
    return percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  if (name == auth::kSessionCookie) {
    auto values = header_values("cookie");
    return auth::get_session_cookie(values);
  }
  for (auto header : header_values("cookie")) {
    while (!header.empty()) {
      auto end = header.find(';');
      auto pair = header.substr(0, end);
      header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name)
        return std::string{pair.substr(eq + 1)};
    }
  }
  return std::nullopt;
}

bool Request::has_json_content_type() const {
  auto type = header("content-type");
  if (!type) return false;
  auto mime = type->substr(0, type->find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
  if (iequals(mime, "application/json")) return true;
  // application/<anything>+json
  return mime.size() > 17 && iequals(mime.substr(0, 12), "application/") &&
         iequals(mime.substr(mime.size() - 5), "+json");
}

bool Request::is_websocket_upgrade() const {
  if (method != Method::get || version < 11) return false;
  auto connection = header("connection");
  auto upgrade = header("upgrade");
  auto key = header("sec-websocket-key");
  auto ws_version = header("sec-websocket-version");
  return connection && has_token(*connection, "upgrade") && upgrade &&
         iequals(*upgrade, "websocket") && key && !key->empty() && ws_version &&
         *ws_version == "13";
}

Response Response::json(std::string body, unsigned status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::websocket(UpgradeHandler handler) {
  Response r;
  r.status = 101;
  r.upgrade = std::move(handler);
  return r;
}

Response Response::streaming(unsigned status, std::unique_ptr<StreamingBody> body) {
  Response r;
  r.status = status;
  r.stream = std::move(body);
  return r;
}

Response& Response::set_header(std::string name, std::string value) {
  for (auto& [key, v] : headers)
    if (key == name) {
      v = std::move(value);
      return *this;
    }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return std::string_view{value};
  return std::nullopt;
}

ResponseBuilder& ResponseBuilder::header(std::string_view name, std::string_view value) {
  if (failure_) return *this;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      failure_ = "invalid HTTP header value";
      return *this;
    }
  response_.headers.emplace_back(std::string{name}, std::string{value});
  return *this;
}

Result<Response> ResponseBuilder::body(std::string body) && {
  if (failure_) return fail(AppError::internal(*failure_));
  response_.body = std::move(body);
  return std::move(response_);
}

ResponseBuilder& response_with_headers(ResponseBuilder& builder, std::string_view name,
                                       std::string_view value) {
  return builder.header(name, value);
}

ResponseBuilder& response_with_headers_owned(ResponseBuilder& builder, std::string_view name,
                                             std::string value) {
  return builder.header(name, value);
}

}  // namespace tessery::web
