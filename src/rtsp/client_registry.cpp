/*
 * Decides which connections of a service hold a place, with its shared list and flags guarded by
 * one mutex. admit records a newcomer and may pick a present connection to give way; signed_in and
 * start_playing then change how later decisions weigh an entry. Giving way only marks and notifies
 * the entry, which stays in the list until remove drops it.
 */
#include "rtsp/client_registry.hpp"

#include <algorithm>
#include <vector>

namespace tessery::rtsp {

ClientRegistry::Entry::Entry(asio::any_io_executor executor, asio::ip::tcp::endpoint peer)
    : peer_(peer), source_(utils::source_address(peer.address())), close_(std::move(executor)) {}

bool ClientRegistry::has_room(std::size_t total) const {
  std::lock_guard lock{mutex_};
  std::size_t open = 0;
  for (const auto& e : entries_) {
    if (e->closed_) continue;
    if (!e->playing_ && !e->signed_in_) return true;
    ++open;
  }
  return open < total;
}

std::optional<ClientRegistry::Admitted> ClientRegistry::admit(
    asio::any_io_executor executor, const asio::ip::tcp::endpoint& peer,
    utils::ConnectionBounds bounds, std::chrono::steady_clock::duration fair_time,
    utils::Admission* refusal) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock{mutex_};
  std::vector<Entry*> counted;
  std::vector<utils::OpenConnection> open;
  for (const auto& e : entries_) {
    if (e->closed_) continue;
    // Filled in step with open, because admission.close is an index into that list; the skipped
    // closed entries make it differ from a position in entries_.
    counted.push_back(e.get());
    open.push_back({e->source_, !e->playing_, now - e->opened_ < fair_time, e->signed_in_});
  }
  auto admission =
      utils::admit_fair_connection(open, utils::source_address(peer.address()), bounds);
  if (!admission.admitted) {
    if (refusal) *refusal = admission;
    return std::nullopt;
  }
  Admitted admitted;
  if (admission.close) {
    auto* room = counted[*admission.close];
    // Marked under the same lock as the choice, so a start_playing that comes later returns false
    // and the next admit no longer counts this place.
    room->closed_ = true;
    room->close_.notify();
    admitted.closed = room->peer_;
  }
  admitted.entry = std::make_shared<Entry>(std::move(executor), peer);
  entries_.push_back(admitted.entry);
  return admitted;
}

void ClientRegistry::signed_in(Entry& entry) {
  std::lock_guard lock{mutex_};
  entry.signed_in_ = true;
}

bool ClientRegistry::start_playing(Entry& entry) {
  std::lock_guard lock{mutex_};
  if (entry.closed_) return false;
  entry.playing_ = true;
  return true;
}

void ClientRegistry::remove(const Entry& entry) {
  std::lock_guard lock{mutex_};
  entries_.remove_if([&](const auto& e) { return e.get() == &entry; });
}

}  // namespace tessery::rtsp
