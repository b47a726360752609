#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The address form of the rendezvous protocol's `socket_addr` and `local_addr` fields, and the
/// server-name rules. Pure functions.
namespace tessery::rustdesk {

using Endpoint = boost::asio::ip::tcp::endpoint;

/// IPv6 (not IPv4-mapped): 16 address bytes and the port little-endian. IPv4: a 128-bit value
/// mixed with the 32-bit time stamp `stamp`, little-endian with trailing zero bytes removed.
std::string encode_peer_address(const Endpoint& endpoint, std::uint32_t stamp);
/// The same with the wall clock's microseconds since 1970, truncated to 32 bits.
std::string encode_peer_address(const Endpoint& endpoint);
/// 0 to 16 bytes give an IPv4 address, 18 bytes an IPv6 address, other lengths none.
std::optional<Endpoint> decode_peer_address(std::string_view bytes);

/// The text with ":21116" appended unless it is empty or holds a ':'.
std::string with_default_rendezvous_port(std::string_view server);
/// Trimmed; none when blank; ":21117" appended unless it holds a ':'.
std::optional<std::string> with_default_relay_port(std::string_view server);
/// The configured relay server, else the one the request names, else the rendezvous host on
/// the relay port.
std::optional<std::string> effective_relay_server(const std::optional<std::string>& configured,
                                                  std::string_view requested,
                                                  std::string_view rendezvous_server);

/// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const Endpoint& endpoint);

/// "host:port" or "[v6]:port" parsed as a numeric address; none for names.
std::optional<Endpoint> parse_numeric_endpoint(std::string_view text);

}  // namespace tessery::rustdesk
