#include "utils/connection_bound.hpp"

#include <algorithm>
#include <map>

namespace tessery::utils {

boost::asio::ip::address source_address(const boost::asio::ip::address& address) {
  if (!address.is_v6()) return address;
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

Admission admit_connection(std::span<const OpenConnection> open,
                           const boost::asio::ip::address& address, ConnectionBounds bounds) {
  Admission admission;
  admission.open = open.size();
  std::optional<std::size_t> oldest, oldest_here;
  for (std::size_t i = 0; i < open.size(); ++i) {
    bool here = open[i].address == address;
    if (here) ++admission.from_address;
    if (!open[i].may_close) continue;
    ++admission.closable;
    if (!oldest) oldest = i;
    if (here && !oldest_here) oldest_here = i;
  }
  if (admission.from_address >= bounds.per_address)
    admission.close = oldest_here;
  else if (admission.open >= bounds.total)
    admission.close = oldest;
  else
    return admission;
  admission.admitted = admission.close.has_value();
  return admission;
}

Admission admit_fair_connection(std::span<const OpenConnection> open,
                                const boost::asio::ip::address& address, ConnectionBounds bounds) {
  Admission admission;
  admission.open = open.size();
  std::map<boost::asio::ip::address, std::size_t> held;
  std::optional<std::size_t> oldest_here, oldest_signed_in_here;
  for (std::size_t i = 0; i < open.size(); ++i) {
    ++held[open[i].address];
    if (open[i].may_close && !open[i].signed_in) ++admission.closable;
    if (open[i].address != address) continue;
    ++admission.from_address;
    if (!open[i].may_close) continue;
    auto& oldest = open[i].signed_in ? oldest_signed_in_here : oldest_here;
    if (!oldest) oldest = i;
  }
  if (admission.from_address >= bounds.per_address) {
    // An address at its own bound competes only with itself, and a signed-in connection goes
    // only when no other one may.
    admission.close = oldest_here ? oldest_here : oldest_signed_in_here;
  } else if (admission.open >= bounds.total) {
    std::size_t most = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (!open[i].may_close || open[i].signed_in) continue;
      auto here = held[open[i].address];
      // Taken from an address no richer than the newcomer's would only pass the place around.
      if (open[i].starting && here < admission.from_address + 2) continue;
      if (here > most) {
        most = here;
        admission.close = i;
      }
    }
  } else {
    return admission;
  }
  admission.admitted = admission.close.has_value();
  return admission;
}

}  // namespace tessery::utils
