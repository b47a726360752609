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

/// The secret an attempt guesses. Failures and successes count for that secret only: knowing
/// the RTSP viewer's password says nothing about the local user's, and clears none of its
/// failures.
enum class Credential {
  /// The local user's password: web login, account changes, Redfish.
  user,
  /// The RTSP viewer's user name and password.
  rtsp,
  /// The RustDesk device password.
  rustdesk,
};

struct LoginGuardPolicy {
  /// Failed logins from one address before any attempt waits.
  unsigned free_failures = 5;
  /// The wait after the first failure past the free ones; each further failure doubles it.
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{60'000};
  /// An address with no failure for this long starts afresh.
  std::chrono::seconds forget_after{15 * 60};
  /// Addresses (each with a secret) remembered at most. Past it those without failures (or with
  /// old ones only) are forgotten; while the table holds only recent failures, further sources
  /// share one entry per secret, so forgetting never hands an address its free guesses back.
  std::size_t max_addresses = 4096;
  /// IPv6 sources grow into wider prefixes: once this many /64s of one /56 (of one /48) have
  /// failed with a secret, the whole /56 (/48) counts as one source for it, starting with their
  /// failures.
  std::size_t failing_64s_per_56 = 4;
  std::size_t failing_64s_per_48 = 16;
  /// Checks of one secret over all sources, for attempts not vouched for: a burst of this many,
  /// then one per interval, whatever their sources and however many come at once. A check that
  /// succeeds gives its share back, so only guesses use it up. An attempt whose turn would come
  /// later than `max_secret_wait` is refused at once and takes no turn, so the schedule never
  /// runs further ahead than that: a right login gets in soon after any crowd has gone.
  /// 0: no bound.
  std::size_t secret_burst = 30;
  std::chrono::milliseconds secret_interval{10'000};
  std::chrono::milliseconds max_secret_wait{20'000};
  /// Sources remembered, per secret, for a success with it: their attempts are vouched for.
  std::size_t max_known_sources = 64;
  std::chrono::hours known_for{24 * 30};
  /// A proof of an earlier login vouches for its attempts until this many of them failed (or,
  /// failing, would), and again after a success with it. Proofs that failed are remembered at
  /// most `max_proofs`.
  std::size_t proof_failures = 3;
  std::size_t max_proofs = 256;
  /// Attempts that may wait at once (for their turn or their delay), from one address and in
  /// all: each holds a connection, so one more is refused at once.
  std::size_t max_waiting_per_address = 4;
  std::size_t max_waiting = 64;
  /// Attempts from an address with no failure behind it that are admitted at once: they neither
  /// wait for a turn nor for a delay, and this bounds the guesses one burst gets before its
  /// failures count.
  std::size_t max_checking_per_address = 64;
  /// Password checks that run at once over all addresses (an Argon2 check takes a CPU and
  /// 19 MiB). 0: one per CPU, at most 8.
  std::size_t max_checks = 0;
  /// Admitted attempts that may wait for a place among the checks, over all addresses. Places
  /// go round the addresses in turn; when all are taken, an address with fewer waiting takes
  /// one from the address with the most.
  std::size_t max_queued_checks = 64;
};

/// Slows password guessing down per client address and secret, for every login that checks a
/// password (web login, account changes, Redfish, RTSP, RustDesk). IPv6 clients count by their
/// /64 (one site's share), IPv4-mapped ones as their IPv4 address. After a few failed attempts
/// each further one from that address waits, twice as long after each failure up to a cap; a
/// success with the same secret clears the address. An address with no failure behind it is not
/// slowed: its attempts are admitted at once, side by side. Once one has failed, attempts from
/// that address take turns: guesses sent in parallel queue behind each other without holding
/// anything. Waiting attempts are bounded, and one whose client went is dropped at once.
///
/// The checks themselves are bounded over all addresses to what the machine can run; addresses
/// take the free places in turn, so a burst from some addresses delays another address's login
/// by about one check per busy address, not by the whole burst. Places go first to attempts
/// vouched for (a source that succeeded with the secret before, or a client that proves an
/// earlier login), then to sources without failures, then to the rest; a newcomer of a better
/// class takes a full queue's place from a worse one. The checks of one secret that are not
/// vouched for are bounded over all sources (see `secret_burst`), so a crowd of addresses
/// guesses a few times a minute, and the owner's vouched login goes past it. A proof is judged
/// by its own record, not by its address's failures, and vouches no more once a few of its
/// attempts failed (see `proof_failures`): a copied proof is worth a few guesses.
class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry;
  struct State;

  /// One admitted attempt: holds a place among the checks until it reports how the check went
  /// (or ends), and hands the address's turn on when it goes. An attempt that reports neither (a
  /// failure of the server, not of the password) changes nothing.
  class [[nodiscard]] Attempt {
   public:
    /// Without a turn the attempt is one admitted at once.
    Attempt(std::shared_ptr<State> state, std::shared_ptr<Entry> entry,
            utils::AsyncMutex::Guard turn);
    Attempt(Attempt&&) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void succeeded();
    void failed();

   private:
    friend class LoginGuard;
    void end_check();

    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
    utils::AsyncMutex::Guard turn_;  // released before the entry it belongs to
    bool took_turn_;
    bool checking_ = true;  // holds a place among the checks
    bool metered_ = false;  // took a share of the secret's checks
    Credential credential_ = Credential::user;
    std::string known_key_;    // the source as remembered for a success
    std::string proof_key_;    // the proof it carries, if any
    bool proof_held_ = false;  // holds a place in the proof's record: vouched for by it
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

  /// Admits an attempt at `credential` from an address with no failure behind it at once;
  /// otherwise waits for the address's turn and for its delay, unless too many attempts wait
  /// already. Then waits for a place among the checks. With `client_gone` the waits end as soon
  /// as that completes. `proof`: a valid proof the client carries of an earlier login with this
  /// secret, or empty. While its record lets it vouch, the attempt is admitted at once whatever
  /// its address's failures, goes first and past the secret's bound (as one from a source that
  /// succeeded before does, though that one is slowed by its address's failures).
  asio::awaitable<Admission> begin(std::string address, Credential credential,
                                   ClientGone client_gone = {}, std::string proof = {});
  /// Whether `address` succeeded with `credential` lately, so that its attempts are vouched for.
  bool known(std::string_view address, Credential credential) const;
  /// How long an attempt at `credential` from `address` would wait now for its delay (not for
  /// its turn).
  std::chrono::milliseconds pending_delay(std::string_view address, Credential credential) const;
  /// The wait that follows `failures` failed attempts.
  static std::chrono::milliseconds delay_after(const LoginGuardPolicy& policy, unsigned failures);
  /// The address as the guard counts it: IPv4 as it is, an IPv4-mapped IPv6 address as its IPv4
  /// address, other IPv6 addresses as their /64 ("2001:db8:1:2::/64"); text that is no address
  /// stays as it is.
  static std::string address_key(std::string_view address);

  /// What the guard holds, for tests of its bounds.
  struct Census {
    std::size_t entries = 0;
    std::size_t prefixes = 0;
    std::size_t known = 0;
    std::size_t proofs = 0;
  };
  Census census() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessery::auth
