#pragma once

#include "config/sections.hpp"
#include "rtsp/rtsp_message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The rules a request must pass before its method is served: path, Basic credentials, transport.
namespace tessery::rtsp {

struct Credentials {
  std::string username;
  std::string password;
};

/// Present only when a user name that is not blank is configured; the password is the configured
/// one untrimmed, or empty.
std::optional<Credentials> expected_credentials(const config::RtspConfig& config);

bool request_path_matches(std::string_view method, std::string_view uri,
                          std::string_view configured_path);

/// The user name and password of a Basic `Authorization` header; none when it is absent, of
/// another scheme, not Base64, not UTF-8 or without ":".
std::optional<Credentials> parse_basic_credentials(const RtspRequest& request);

/// Compares both members in time independent of where they differ or of their lengths.
bool credentials_match(const Credentials& given, const Credentials& expected);

/// True when the request names no session or names `session_id` (what SETUP gave, before any
/// ";timeout=").
bool session_matches(const RtspRequest& request, std::string_view session_id);

std::optional<std::string_view> find_transport_header(const RtspRequest& request);
bool transport_is_tcp_interleaved(std::string_view value);
/// The RTP channel asked for by "interleaved=n[-m]"; 0 when absent or not a number up to 255.
std::uint8_t interleaved_channel(std::string_view value);

}  // namespace tessery::rtsp
