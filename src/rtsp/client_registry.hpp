#pragma once

#include "utils/asio.hpp"
#include "utils/connection_bound.hpp"
#include "utils/notify.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace tessery::rtsp {

/// The open connections of one service, oldest first: the accept loop bounds them in all and
/// per source, and a connection that neither plays nor sent the right password gives its place
/// to a new one, from the source holding the most places (utils::admit_fair_connection). A source
/// is an address as the login guard counts it: an IPv6 site by its /64, which it fills at will.
class ClientRegistry {
 public:
  class Entry {
   public:
    Entry(asio::any_io_executor executor, asio::ip::tcp::endpoint peer);
    const asio::ip::tcp::endpoint& peer() const { return peer_; }
    /// Completes once the registry has chosen this connection to make room.
    asio::awaitable<bool> closing() const { return close_.wait(); }

   private:
    friend class ClientRegistry;
    const asio::ip::tcp::endpoint peer_;
    const asio::ip::address source_;
    const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
    utils::Notify close_;
    // Guarded by the registry's mutex.
    bool playing_ = false;
    bool signed_in_ = false;
    bool closed_ = false;
  };

  struct Admitted {
    std::shared_ptr<Entry> entry;
    /// The connection closed to make room for it, if any.
    std::optional<asio::ip::tcp::endpoint> closed;
  };

  /// False while `total` connections are open and every one of them plays or signed in: a new
  /// one could only be refused, so it waits to be accepted.
  bool has_room(std::size_t total) const;
  /// Registers a connection from `peer`, after telling the connection that makes room for it to
  /// close; none when the bounds leave no room (`refusal` then tells the counts). A connection
  /// open for less than `fair_time` counts as still starting.
  std::optional<Admitted> admit(asio::any_io_executor executor, const asio::ip::tcp::endpoint& peer,
                                utils::ConnectionBounds bounds,
                                std::chrono::steady_clock::duration fair_time,
                                utils::Admission* refusal);
  /// The connection sent the right password: only a newcomer from its own source may take its
  /// place.
  void signed_in(Entry& entry);
  /// False when the connection has been told to close meanwhile.
  bool start_playing(Entry& entry);
  void remove(const Entry& entry);

 private:
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Entry>> entries_;  // closed ones end soon and no longer count
};

}  // namespace tessery::rtsp
