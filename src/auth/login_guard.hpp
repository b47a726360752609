#pragma once

#include "utils/asio.hpp"
#include "utils/semaphore.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessery::auth {

struct LoginGuardPolicy {
  /// Failed logins from one address before any attempt waits.
  unsigned free_failures = 5;
  /// The wait after the first failure past the free ones; each further failure doubles it.
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{60'000};
  /// An address with no failure for this long starts afresh.
  std::chrono::seconds forget_after{15 * 60};
  /// Addresses remembered at most; past it the quietest are forgotten first.
  std::size_t max_addresses = 4096;
  /// Attempts that may wait at once (for their turn or their delay), from one address and in
  /// all: each holds a connection, so one more is refused at once.
  std::size_t max_waiting_per_address = 4;
  std::size_t max_waiting = 64;
  /// Attempts from an address with no failure behind it that are checked at once: they neither
  /// wait nor take turns, and this bounds the guesses one burst gets before its failures count.
  std::size_t max_checking_per_address = 64;
};

/// Slows password guessing down per client address, for every login that checks a password (the
/// web login; the Redfish and RustDesk ones use it too). After a few failed attempts each further
/// one from that address waits, twice as long after each failure up to a cap; a success clears the
/// address. An address with no failure behind it is not slowed at all: its attempts are checked at
/// once, side by side. Once one has failed, attempts from that address take turns: guesses sent in
/// parallel queue behind each other without holding anything, and hold at most one place in the
/// password hashing that the real user's login waits for as well. Waiting attempts are bounded,
/// and one whose client went is dropped at once.
class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry;
  struct State;

  /// One address's turn: reports how the check went, and hands the turn on when it goes. An
  /// attempt that reports neither (a failure of the server, not of the password) changes nothing.
  class [[nodiscard]] Attempt {
   public:
    /// Without a turn the attempt is one checked at once.
    Attempt(std::shared_ptr<State> state, std::shared_ptr<Entry> entry,
            utils::AsyncMutex::Guard turn);
    Attempt(Attempt&&) noexcept = default;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void succeeded();
    void failed();

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
    utils::AsyncMutex::Guard turn_;  // released before the entry it belongs to
    bool took_turn_;
  };

  enum class Refusal {
    /// Too many attempts wait (or are checked) already: no password was checked, and the answer
    /// says so rather than that it was wrong.
    busy,
    /// The client went, or the task was cancelled, while the attempt waited: nobody to answer.
    gone,
  };
  using Admission = std::expected<Attempt, Refusal>;
  /// Completes when the client has gone away (see `utils::peer_closed`).
  using ClientGone = std::function<asio::awaitable<void>()>;

  explicit LoginGuard(LoginGuardPolicy policy = {});

  /// Admits an attempt from an address with no failure behind it at once; otherwise waits for
  /// the address's turn and for its delay, unless too many attempts wait already. With
  /// `client_gone` the wait ends as soon as that completes.
  asio::awaitable<Admission> begin(std::string address, ClientGone client_gone = {});
  /// How long an attempt from `address` would wait now for its delay (not for its turn).
  std::chrono::milliseconds pending_delay(std::string_view address) const;
  /// The wait that follows `failures` failed attempts.
  static std::chrono::milliseconds delay_after(const LoginGuardPolicy& policy, unsigned failures);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessery::auth
