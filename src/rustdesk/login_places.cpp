#include "rustdesk/login_places.hpp"

#include <map>

namespace tessery::rustdesk {

PlaceClaim place_claim(const WaitingConnection& connection, bool same_address, std::size_t held,
                       std::size_t newcomer_held) {
  if (connection.failed_logins > 0) return PlaceClaim::failed;
  if (!connection.heard && (!connection.starting || same_address)) return PlaceClaim::silent;
  if (!connection.starting) return PlaceClaim::stalled;
  // Taken from an address no richer than the newcomer's, the place would only be passed around.
  if (!same_address && held >= newcomer_held + 2) return PlaceClaim::crowded;
  return PlaceClaim::kept;
}

PlaceAdmission admit_waiting(std::span<const WaitingConnection> waiting,
                             const boost::asio::ip::address& address,
                             utils::ConnectionBounds bounds) {
  PlaceAdmission admission;
  admission.open = waiting.size();
  std::map<boost::asio::ip::address, std::size_t> held;
  for (const auto& w : waiting) ++held[w.address];
  admission.from_address = held[address];
  bool own_bound = admission.from_address >= bounds.per_address;
  if (!own_bound && admission.open < bounds.total) return admission;
  auto& weakest = admission.claim;
  std::size_t most = 0;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    bool here = waiting[i].address == address;
    if (own_bound && !here) continue;
    auto holds = held[waiting[i].address];
    auto claim = place_claim(waiting[i], here, holds, admission.from_address);
    if (claim == PlaceClaim::kept) continue;
    ++admission.closable;
    if (claim > weakest || (claim == weakest && holds > most)) {
      weakest = claim;
      most = holds;
      admission.close = i;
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
    case PlaceClaim::kept:
      break;
  }
  return "";
}

}  // namespace tessery::rustdesk
