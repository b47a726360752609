#include "utils/connection_bound.hpp"

namespace tessery::utils {

Admission admit_connection(std::span<const OpenConnection> open,
                           const boost::asio::ip::address& address, ConnectionBounds bounds) {
  Admission admission;
  admission.open = open.size();
  std::optional<std::size_t> oldest, oldest_here;
  for (std::size_t i = 0; i < open.size(); ++i) {
    bool here = open[i].address == address;
    if (here) ++admission.from_address;
    if (!open[i].may_close) continue;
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

}  // namespace tessery::utils
