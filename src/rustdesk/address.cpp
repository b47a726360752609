#include "rustdesk/address.hpp"

#include <chrono>

namespace tessery::rustdesk {
namespace {

using u128 = unsigned __int128;

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string encode_peer_address(const Endpoint& endpoint, std::uint32_t stamp) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  std::string out;
  if (address.is_v6()) {
    auto bytes = address.to_v6().to_bytes();
    out.assign(bytes.begin(), bytes.end());
    out.push_back(static_cast<char>(endpoint.port() & 0xFF));
    out.push_back(static_cast<char>(endpoint.port() >> 8));
    return out;
  }
  auto octets = address.to_v4().to_bytes();
  std::uint64_t ip = std::uint64_t{octets[0]} | std::uint64_t{octets[1]} << 8 |
                     std::uint64_t{octets[2]} << 16 | std::uint64_t{octets[3]} << 24;
  u128 v = (u128{ip + stamp} << 49) | (u128{stamp} << 17) |
           u128{(stamp & 0xFFFFu) + std::uint32_t{endpoint.port()}};
  for (int i = 0; i < 16; ++i)
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string encode_peer_address(const Endpoint& endpoint) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return encode_peer_address(endpoint, micros < 0 ? 0u : static_cast<std::uint32_t>(micros));
}

std::optional<Endpoint> decode_peer_address(std::string_view bytes) {
  if (bytes.size() == 18) {
    boost::asio::ip::address_v6::bytes_type a{};
    for (std::size_t i = 0; i < 16; ++i) a[i] = static_cast<unsigned char>(bytes[i]);
    auto port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[16]) |
                                           static_cast<std::uint8_t>(bytes[17]) << 8);
    return Endpoint(boost::asio::ip::address_v6(a), port);
  }
  if (bytes.size() > 16) return std::nullopt;
  u128 n = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    n |= u128{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
  auto stamp = static_cast<std::uint32_t>(n >> 17);
  auto ip = static_cast<std::uint32_t>(static_cast<std::uint32_t>(n >> 49) - stamp);
  auto port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(n) - stamp);
  boost::asio::ip::address_v4::bytes_type a{
      static_cast<unsigned char>(ip), static_cast<unsigned char>(ip >> 8),
      static_cast<unsigned char>(ip >> 16), static_cast<unsigned char>(ip >> 24)};
  return Endpoint(boost::asio::ip::address_v4(a), port);
}

std::string with_default_rendezvous_port(std::string_view server) {
  if (server.empty() || server.find(':') != std::string_view::npos) return std::string(server);
  return std::string(server) + ":21116";
}

std::optional<std::string> with_default_relay_port(std::string_view server) {
  auto t = trim(server);
  if (t.empty()) return std::nullopt;
  if (t.find(':') != std::string_view::npos) return std::string(t);
  return std::string(t) + ":21117";
}

std::optional<std::string> effective_relay_server(const std::optional<std::string>& configured,
                                                  std::string_view requested,
                                                  std::string_view rendezvous_server) {
  if (configured)
    if (auto r = with_default_relay_port(*configured)) return r;
  if (auto r = with_default_relay_port(requested)) return r;
  auto host = trim(rendezvous_server);
  host = host.substr(0, host.find(':'));
  return with_default_relay_port(host);
}

std::string endpoint_text(const Endpoint& e) {
  // GCC 12 at -O2 and above (PR105329): a bogus -Wrestrict inside basic_string::_M_replace when a
  // one-character literal is prepended; it warns of sizes above max_size(), which cannot occur.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  return e.address().to_string() + ":" + std::to_string(e.port());
}

std::optional<Endpoint> parse_numeric_endpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return std::nullopt;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return Endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace tessery::rustdesk
