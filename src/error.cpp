#include "error.hpp"

#include <fmt/format.h>

#include <array>

namespace tessery {
namespace {

constexpr std::array<std::string_view, 15> kNames = {
    "AuthError", "Unauthorized", "NotFound",      "BadRequest",      "Persistence",
    "Internal",  "Config",       "Io",            "Serialization",   "VideoError",
    "CaptureNoSignal", "AudioError", "HidError", "WebRtcError", "ServiceUnavailable",
};

constexpr std::array<std::string_view, 15> kTemplates = {
    "Authentication failed: ", "Not authenticated", "Not found: ",     "Bad request: ",
    "Persistence error: ",     "Internal error: ",  "Configuration error: ", "IO error: ",
    "Serialization error: ",   "Video error: ",     "Capture has no valid signal: ",
    "Audio error: ",           "HID error ",        "WebRTC error: ",  "Service unavailable: ",
};

std::string json_text(const AppError::JsonError& e) {
  if (e.line == 0) return e.description;
  return fmt::format("{} at line {} column {}", e.description, e.line, e.column);
}

}  // namespace

std::string quoted_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

std::string named_fields(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
                         bool pretty) {
  std::string out{name};
  if (pretty) {
    out += " {\n";
    for (auto& [key, value] : fields) out += fmt::format("    {}: {},\n", key, quoted_text(value));
    out += "}";
  } else {
    out += " { ";
    bool first = true;
    for (auto& [key, value] : fields) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}: {}", key, quoted_text(value));
    }
    out += " }";
  }
  return out;
}

}  // namespace

const std::string& AppError::text() const noexcept {
  static const std::string empty;
  auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : empty;
}

std::string AppError::message() const {
  auto prefix = kTemplates[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::unauthorized: return std::string{prefix};
    case Kind::io:
      if (auto* ec = io_error()) return fmt::format("{}{}", prefix, ec->message());
      return fmt::format("{}{}", prefix, text());
    case Kind::serialization:
      return fmt::format("{}{}", prefix, json_text(std::get<JsonError>(payload_)));
    case Kind::hid_error: {
      auto& h = std::get<HidFields>(payload_);
      return fmt::format("HID error [{}]: {} (code: {})", h.backend, h.reason, h.error_code);
    }
    default: return fmt::format("{}{}", prefix, text());
  }
}

std::string AppError::debug(bool pretty) const {
  auto name = kNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::unauthorized: return std::string{name};
    case Kind::io: {
      if (!io_error())
        return fmt::format("{}(Custom {{ kind: Other, error: {} }})", name, quoted_text(text()));
      auto& ec = *io_error();
      return fmt::format("{}(Os {{ code: {}, message: {} }})", name, ec.value(), quoted_text(ec.message()));
    }
    case Kind::serialization: {
      auto& j = std::get<JsonError>(payload_);
      return fmt::format("{}(Error({}, line: {}, column: {}))", name, quoted_text(j.description), j.line,
                         j.column);
    }
    case Kind::capture_no_signal: return named_fields(name, {{"kind", text()}}, pretty);
    case Kind::hid_error: {
      auto& h = std::get<HidFields>(payload_);
      return named_fields(
          name, {{"backend", h.backend}, {"reason", h.reason}, {"error_code", h.error_code}}, pretty);
    }
    default:
      if (pretty) return fmt::format("{}(\n    {},\n)", name, quoted_text(text()));
      return fmt::format("{}({})", name, quoted_text(text()));
  }
}

}  // namespace tessery
