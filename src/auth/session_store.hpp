#pragma once

#include "error.hpp"
#include "utils/asio.hpp"
#include "utils/rwlock.hpp"
#include "utils/semaphore.hpp"
#include "utils/watch.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessery::auth {

using Clock = std::chrono::system_clock;

/// One login session; copied by value whenever it leaves the store.
struct Session {
  std::string id;  // random UUID v4, 36 lower-case characters
  std::string user_id;
  Clock::time_point created_at;
  Clock::time_point expires_at;
  std::optional<std::string> data;  // free-form JSON text; never set by the store
  /// `password_stamp` of the hash the user's password had when the session began; 0 when unknown.
  std::uint64_t password_stamp = 0;
  friend bool operator==(const Session&, const Session&) = default;
};

/// A short fingerprint of a stored password hash. Every hash has a fresh salt, so any password
/// change, to the same password too, changes the stamp; never 0.
std::uint64_t password_stamp(std::string_view password_hash);

/// A random version-4 UUID in its 8-4-4-4-12 lower-case form, from the kernel's random source.
Result<std::string> random_uuid_v4();

class RevokedSessions;

/// The in-memory table of login sessions. Copies share one table; nothing is persisted.
class SessionStore {
public:
  using Now = std::function<Clock::time_point()>;

  explicit SessionStore(std::uint32_t timeout_secs, Now now = &Clock::now);

  /// Fails only when the kernel gives no random bytes for the id.
  asio::awaitable<Result<Session>> create_auth_session(std::string user_id,
                                                       std::uint64_t password_stamp = 0) const;
  /// A copy of the session while it is valid (the instant of `expires_at` included); an expired
  /// session is removed and reported as absent.
  asio::awaitable<std::optional<Session>> get_valid_session(std::string id) const;
  asio::awaitable<Result<void>> delete_session(std::string id) const;
  asio::awaitable<Result<std::size_t>> delete_all_sessions() const;
  asio::awaitable<Result<std::vector<std::string>>> list_sessions() const;
  /// Ends the sessions of `user_id` whose password stamp is not `current_stamp`, except `keep`;
  /// returns how many ended. `revoked` learns them as ended by the password change before any
  /// of their sockets is woken, so each is told why.
  asio::awaitable<std::size_t> end_stale_sessions(
      std::string user_id, std::uint64_t current_stamp, std::optional<std::string> keep = {},
      std::shared_ptr<RevokedSessions> revoked = {}) const;
  /// Records a new password stamp on a session (the one that changed the password keeps going).
  asio::awaitable<void> restamp_session(std::string id, std::uint64_t password_stamp) const;
  asio::awaitable<bool> empty() const;

  /// Returns true once the session is no longer valid (removed for whatever reason, or past its
  /// expiry, also when nobody asks for it); false when the waiting task was cancelled first.
  asio::awaitable<bool> wait_until_ended(std::string id) const;
  /// The tasks parked in `wait_until_ended` now; a wait that ended leaves none behind.
  std::size_t parked_waits() const { return removals_->waiting_count(); }

  std::chrono::seconds timeout() const { return timeout_; }

private:
  friend class LoginSessions;
  using Map = std::unordered_map<std::string, Session>;

  void removed() const { removals_->send_replace(0); }

  std::shared_ptr<utils::AsyncRwLock<Map>> sessions_;
  // Its version moves with every removal, so waiters re-check their own session.
  std::shared_ptr<utils::WatchSender<int>> removals_;
  std::chrono::seconds timeout_;
  Now now_;
};

/// What ended a session before its expiry, so that its browser can be told.
enum class Revocation { newer_login, password_changed };

/// The ids of sessions that a newer login or a password change ended, oldest first, at most 32.
class RevokedSessions {
public:
  static constexpr std::size_t kCapacity = 32;

  asio::awaitable<void> remember_revoked_sessions(std::vector<std::string> ids,
                                                  Revocation why = Revocation::newer_login);
  asio::awaitable<bool> is_session_revoked(std::string id) const;
  asio::awaitable<std::optional<Revocation>> revocation_of(std::string id) const;

private:
  struct Entry {
    std::string id;
    Revocation why;
  };
  mutable utils::AsyncRwLock<std::deque<Entry>> ids_;
};

/// The session step of a login (web UI or Redfish) after the password check: under the
/// single-session policy the earlier sessions end and are remembered as revoked. Concurrent
/// logins run this one at a time, so no session is deleted without being remembered.
class LoginSessions {
public:
  LoginSessions(SessionStore store, std::shared_ptr<RevokedSessions> revoked);

  /// `password_stamp` is that of the hash the password was just checked against.
  asio::awaitable<Result<Session>> start(std::string user_id, bool allow_multiple_sessions,
                                         std::uint64_t password_stamp = 0) const;

private:
  SessionStore store_;
  std::shared_ptr<RevokedSessions> revoked_;
  std::shared_ptr<utils::AsyncMutex> lock_;
};

}  // namespace tessery::auth
