#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <optional>
#include <span>

namespace tessery::utils {

/// The address as bounds and the login slow-down count clients: IPv4 as it is, an IPv4-mapped
/// IPv6 address as its IPv4 address, other IPv6 addresses as their /64 (one site picks its
/// addresses in it at will: it is one source).
boost::asio::ip::address source_address(const boost::asio::ip::address& address);

/// An open connection as the bound on new ones sees it.
struct OpenConnection {
  boost::asio::ip::address address;
  /// Not yet worth keeping (no word sent, not playing): it may be closed to make room.
  bool may_close = false;
  /// Opened moments ago: it has not had a fair time to send its requests yet.
  bool starting = false;
  /// Sent the right password: only a newcomer from its own address may take its place.
  bool signed_in = false;
};

struct ConnectionBounds {
  std::size_t total = 0;
  std::size_t per_address = 0;
};

struct Admission {
  bool admitted = true;
  /// The index in the open list of the connection to close to make room.
  std::optional<std::size_t> close;
  std::size_t open = 0;
  std::size_t from_address = 0;
  /// Open connections that may be closed, whether or not one was chosen (for the fair admission:
  /// to make room in all, so signed-in ones are not among them).
  std::size_t closable = 0;
};

/// Whether a new connection from `address` joins `open` (oldest first), so that one address
/// cannot take every place and connections that hold a place idly give it up to new ones. At
/// the per-address bound the oldest one from that address that may be closed makes room; else at
/// the total bound the oldest one from anywhere; with none such the new one is refused.
Admission admit_connection(std::span<const OpenConnection> open,
                           const boost::asio::ip::address& address, ConnectionBounds bounds);

/// The same for a listener that many addresses reach at once, where some may open and drop
/// connections as fast as they can. At the per-address bound: as above, one `signed_in` only when
/// no other from there may be closed. At the total bound room is made from the address that holds
/// the most places, by its oldest connection that may be closed; one still `starting` is passed
/// over unless its address holds at least two places more than the newcomer's, and one
/// `signed_in` always. So a new address gets a place while others hold several each, and once in,
/// no address holding as few keeps closing it before it could say anything, nor any other once it
/// sent the right password. With none such the new one is refused.
Admission admit_fair_connection(std::span<const OpenConnection> open,
                                const boost::asio::ip::address& address, ConnectionBounds bounds);

}  // namespace tessery::utils
