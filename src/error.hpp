#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace tessery {

/// The one error type of the program. Variants and message texts are fixed; the index of a
/// variant is what callers compare or store.
class AppError {
public:
  enum class Kind : std::uint8_t {
    auth_error,
    unauthorized,
    not_found,
    bad_request,
    persistence,
    internal,
    config,
    io,
    serialization,
    video_error,
    capture_no_signal,
    audio_error,
    hid_error,
    webrtc_error,
    service_unavailable,
  };

  /// A JSON reader or writer failure; line 0 means the reader knew no position.
  struct JsonError {
    std::string description;
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const JsonError&, const JsonError&) = default;
  };

  struct HidFields {
    std::string backend;
    std::string reason;
    std::string error_code;
    friend bool operator==(const HidFields&, const HidFields&) = default;
  };

  static AppError auth(std::string text) { return {Kind::auth_error, std::move(text)}; }
  static AppError unauthorized() { return {Kind::unauthorized, std::string{}}; }
  static AppError not_found(std::string text) { return {Kind::not_found, std::move(text)}; }
  static AppError bad_request(std::string text) { return {Kind::bad_request, std::move(text)}; }
  static AppError persistence(std::string text) { return {Kind::persistence, std::move(text)}; }
  static AppError internal(std::string text) { return {Kind::internal, std::move(text)}; }
  static AppError config(std::string text) { return {Kind::config, std::move(text)}; }
  static AppError io(std::error_code ec) { return {Kind::io, ec}; }
  /// An I/O failure described by our own text (several steps, one of them failed).
  static AppError io(std::string text) { return {Kind::io, std::move(text)}; }
  static AppError serialization(JsonError error) { return {Kind::serialization, std::move(error)}; }
  static AppError video(std::string text) { return {Kind::video_error, std::move(text)}; }
  static AppError capture_no_signal(std::string kind) {
    return {Kind::capture_no_signal, std::move(kind)};
  }
  static AppError audio(std::string text) { return {Kind::audio_error, std::move(text)}; }
  static AppError hid(std::string backend, std::string reason, std::string error_code) {
    return {Kind::hid_error, HidFields{std::move(backend), std::move(reason), std::move(error_code)}};
  }
  static AppError webrtc(std::string text) { return {Kind::webrtc_error, std::move(text)}; }
  static AppError service_unavailable(std::string text) {
    return {Kind::service_unavailable, std::move(text)};
  }

  Kind kind() const noexcept { return kind_; }

  /// The text payload of the one-text variants and the `kind` of `capture_no_signal`; empty
  /// for the others.
  const std::string& text() const noexcept;
  const std::error_code* io_error() const noexcept { return std::get_if<std::error_code>(&payload_); }
  const JsonError* json_error() const noexcept { return std::get_if<JsonError>(&payload_); }
  const HidFields* hid_fields() const noexcept { return std::get_if<HidFields>(&payload_); }

  /// What API clients see in `message` and log lines print after "failed: ".
  std::string message() const;
  /// The record-like debug form; `pretty` puts each named field on its own indented line.
  std::string debug(bool pretty = false) const;

  friend bool operator==(const AppError&, const AppError&) = default;

private:
  using Payload = std::variant<std::string, std::error_code, JsonError, HidFields>;
  AppError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

/// The debug form of a text: in double quotes, with quotes, backslashes and control characters
/// escaped.
std::string quoted_text(std::string_view text);

template <class T = void>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

}  // namespace tessery

template <>
struct fmt::formatter<tessery::AppError> : fmt::formatter<std::string_view> {
  auto format(const tessery::AppError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
