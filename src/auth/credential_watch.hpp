#pragma once

#include "auth/session_store.hpp"
#include "auth/user_store.hpp"
#include "db/database.hpp"
#include "error.hpp"
#include "utils/asio.hpp"
#include "utils/semaphore.hpp"
#include "utils/task_group.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace tessery::auth {

/// Ends the sessions that began under a password the user no longer has, also when the new one
/// was written by another process on the same database (the `user set-password` command). Each
/// session carries the stamp of the hash it was opened under; a check compares it with the
/// stored hash. Checks run after every change of the database files (an inotify watch on their
/// directory) and at least every `kRecheckPeriod` while sessions exist.
class CredentialWatch {
public:
  static constexpr auto kRecheckPeriod = std::chrono::seconds(5);
  /// How long a request waits for a pending check before it goes on regardless.
  static constexpr auto kSettleLimit = std::chrono::seconds(2);

  /// `revoked`, when given, learns the sessions a check ends, so their browsers are told why.
  CredentialWatch(db::DbPool pool, SessionStore sessions,
                  std::shared_ptr<RevokedSessions> revoked = {});
  CredentialWatch(const CredentialWatch&) = delete;
  CredentialWatch& operator=(const CredentialWatch&) = delete;
  ~CredentialWatch();

  /// Starts the checking task in `tasks`, so that it ends with them. Once only.
  void start(asio::any_io_executor executor, utils::TaskGroup& tasks);

  /// Returns once every database change made so far has been checked (or after `kSettleLimit`).
  /// The kernel queues the change while the writer writes, so a request that follows an outside
  /// password change is already refused.
  asio::awaitable<void> settled() const;

  /// Ends the sessions whose stamp differs from the stored hash's; how many ended.
  asio::awaitable<Result<std::size_t>> check() const;

  /// The stored user, or none: the row the last check read, read again only after a change of
  /// the database files (so a request that follows a write of this process or another sees it).
  /// Without a file watch, or before `start`, every call reads the database. `changes_taken`:
  /// the caller's request has just taken the watch's queued changes (`settled`), so they are not
  /// read a second time.
  asio::awaitable<Result<std::optional<User>>> current_user(bool changes_taken = false) const;

  /// Held by a password change of this process from its write until its own session carries the
  /// new stamp, so that no check in between ends that session.
  asio::awaitable<utils::AsyncMutex::Guard> hold() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace tessery::auth
