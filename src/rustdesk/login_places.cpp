#include "rustdesk/login_places.hpp"

#include <map>
#include <tuple>

namespace tessery::rustdesk {

PlaceClaim place_claim(const WaitingConnection& connection, bool same_address, std::size_t held,
                       std::size_t newcomer_held, bool newcomer_known) {
  if (connection.failed_logins > 0) return PlaceClaim::failed;
  // The owner's address against the crowd's: only the owner's newcomer takes a young place, and
  // only from the crowd.
  if (!same_address && connection.known && !newcomer_known) return PlaceClaim::kept;
  bool outranks = !same_address && newcomer_known && !connection.known;
  // Taken from an address no richer than the newcomer's, a place just opened would only be passed
  // around.
  bool crowded = !same_address && held >= newcomer_held + 2;
  if (!connection.heard && (!connection.starting || same_address || crowded || outranks))
    return PlaceClaim::silent;
  if (!connection.starting) return PlaceClaim::stalled;
  if (crowded) return PlaceClaim::crowded;
  return outranks ? PlaceClaim::outranked : PlaceClaim::kept;
}

PlaceAdmission admit_waiting(std::span<const WaitingConnection> waiting,
                             const boost::asio::ip::address& address,
                             utils::ConnectionBounds bounds, bool known) {
  PlaceAdmission admission;
  admission.open = waiting.size();
  std::map<boost::asio::ip::address, std::size_t> held;
  for (const auto& w : waiting) ++held[utils::source_address(w.address)];
  const auto newcomer = utils::source_address(address);
  admission.from_address = held[newcomer];
  bool own_bound = admission.from_address >= bounds.per_address;
  if (!own_bound && admission.open < bounds.total) return admission;
  // Once every place is taken, an address that holds one already takes only the place of one that
  // sent nothing (of its own, or of any that had its time): a crowd's connections do not pass the
  // places of failed and stalled ones round among themselves, and those stay for a new address,
  // the client's. The owner's address is no crowd's.
  bool silent_only = !known && admission.open >= bounds.total && admission.from_address > 0;
  // Of equal claims, one that has had its time goes first, then one that sent nothing, then one
  // from the address holding the most places, then the oldest.
  std::tuple<PlaceClaim, bool, bool, std::size_t> weakest{PlaceClaim::kept, false, false, 0};
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const auto& w = waiting[i];
    const auto from = utils::source_address(w.address);
    bool here = from == newcomer;
    if (own_bound && !here) continue;
    auto holds = held[from];
    auto claim = place_claim(w, here, holds, admission.from_address, known);
    if (claim == PlaceClaim::kept) continue;
    if (silent_only && (claim != PlaceClaim::silent || (!here && w.starting))) continue;
    ++admission.closable;
    auto key = std::tuple{claim, !w.starting, !w.heard, holds};
    if (!admission.close || key > weakest) {
      weakest = key;
      admission.close = i;
      admission.claim = claim;
    }
  }
  admission.admitted = admission.close.has_value();
  return admission;
}

std::string_view claim_text(PlaceClaim claim) {
  switch (claim) {
    case PlaceClaim::failed:
      return "its logins failed";
    case PlaceClaim::silent:
      return "it sent nothing";
    case PlaceClaim::stalled:
      return "it has not logged in";
    case PlaceClaim::crowded:
      return "its address holds many places";
    case PlaceClaim::outranked:
      return "a client that logged in before came";
    case PlaceClaim::kept:
      break;
  }
  return "";
}

}  // namespace tessery::rustdesk
