#pragma once

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

/// The appliance's own addresses on the local network, for answering FetchLocalAddr.
namespace tessery::rustdesk {

using IpAddress = boost::asio::ip::address;

/// Loopback, container, bridge and tunnel interfaces are skipped.
bool is_examined_interface(std::string_view name);
/// Loopback and the ranges container software takes (10.0.0.0-10.0.9.255, 172.17-31.x.x).
bool is_accepted_address(const IpAddress& address);
/// The "inet " addresses of `ip -4 addr show` output that pass the address filter, in order.
std::vector<IpAddress> parse_ip_addr_output(std::string_view output);

struct LocalAddressSources {
  std::filesystem::path net_dir = "/sys/class/net";
  std::string ip_program = "ip";
  /// The fall-back asks the kernel which source address it would use towards this address; a
  /// UDP connect, nothing is sent.
  std::string probe_address = "8.8.8.8";
};

/// Blocking (reads a directory, runs `ip` per interface); never fails, may be empty.
std::vector<IpAddress> discover_local_addresses(const LocalAddressSources& sources = {});

}  // namespace tessery::rustdesk
