#pragma once

#include "utils/connection_bound.hpp"

#include <boost/asio/ip/address.hpp>

#include <span>
#include <string_view>

namespace tessery::rustdesk {

/// A connection that holds a place while it has not logged in, as the choice of the one that
/// makes room for a newcomer sees it.
struct WaitingConnection {
  boost::asio::ip::address address;
  /// Wrong passwords, and attempts refused unchecked, on this connection.
  unsigned failed_logins = 0;
  /// It has sent a frame.
  bool heard = false;
  /// Opened moments ago: it has not had a fair time to log in yet.
  bool starting = false;
  /// Its address logged in lately with the password: not a guesser's.
  bool known = false;
};

/// Why a connection may give its place up to a newcomer, from the last to go to the first; `kept`
/// never does.
enum class PlaceClaim {
  kept,
  /// Still starting and heard from, but its address never logged in, and the newcomer's did.
  outranked,
  /// Still starting and heard from, but its address holds at least two places more than the
  /// newcomer's.
  crowded,
  /// It has had its time and has not logged in.
  stalled,
  /// It sent nothing; while starting, only to a newcomer from its own address or from one holding
  /// at least two places fewer.
  silent,
  /// Passwords it sent were refused.
  failed,
};

/// `held` and `newcomer_held`: the places its address and the newcomer's hold; `newcomer_known`:
/// the newcomer's address logged in lately. At its own address's bound a newcomer competes with
/// its own connections only (`same_address`).
PlaceClaim place_claim(const WaitingConnection& connection, bool same_address, std::size_t held,
                       std::size_t newcomer_held, bool newcomer_known = false);

struct PlaceAdmission : utils::Admission {
  /// The chosen connection's claim.
  PlaceClaim claim = PlaceClaim::kept;
};

/// Whether a newcomer from `address` joins `waiting` (oldest first). At the per-address bound room
/// is made from that address alone, else at the total bound from anywhere, by the connection with
/// the weakest claim; but at the total bound an address that holds a place already takes only the
/// place of one that sent nothing, of its own or of any that had its time. With no such connection
/// the newcomer is refused. So guessers give their places up first and do not pass them round
/// among themselves, and a client that logs in at once is not shut out by connections that failed,
/// sent nothing, hold on without logging in, or come from a few addresses in numbers.
///
/// A newcomer from an address that logged in lately (`known`) takes the place of any connection
/// from an address that never did, however young, and a connection from such an address keeps
/// its place against newcomers from others until its logins fail: a crowd of any size, from
/// any number of addresses, leaves the owner a way in.
PlaceAdmission admit_waiting(std::span<const WaitingConnection> waiting,
                             const boost::asio::ip::address& address,
                             utils::ConnectionBounds bounds, bool known = false);

/// Why the chosen connection goes, for the log.
std::string_view claim_text(PlaceClaim claim);

}  // namespace tessery::rustdesk
