/*
 * Keeps login sessions in a locked in-memory map and a short list of why some of them ended. Each
 * removal from the map bumps a watch value, which wakes the tasks in wait_until_ended to look up
 * their own session again. Reasons must reach RevokedSessions before the sessions leave the map,
 * as end_stale_sessions and LoginSessions::start do, or a woken task could find no reason.
 * LoginSessions adds a mutex around the several store calls that make up one login.
 */
#include "auth/session_store.hpp"

#include "utils/notify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace tessery::auth {

Result<std::string> random_uuid_v4() {
  std::array<unsigned char, 16> b;
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      // A signal may interrupt the call before any byte arrives; that is no failure. A shorter
      // read than asked for just goes round again from got.
      if (errno == EINTR) continue;
      return fail(AppError::internal(
          fmt::format("no random bytes for a session id: {}", std::system_category().message(errno))));
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version digit to 4: 0xab becomes 0x4b. The next line sets the top two bits to 10, so
  // 0xff becomes 0xbf and the fourth group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                     b[13], b[14], b[15]);
}

std::uint64_t password_stamp(std::string_view password_hash) {
  static const int ready = sodium_init();  // picks routines for this CPU; the digest is the same
  (void)ready;
  unsigned char digest[8];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(password_hash.data()),
                     password_hash.size(), nullptr, 0);
  std::uint64_t stamp = 0;
  // The first digest byte ends up highest: 0x01 then 0x02 gives 0x0102.
  for (unsigned char byte : digest) stamp = (stamp << 8) | byte;
  // Zero stands for an unknown stamp in a Session, so a real one must not take that value.
  return stamp == 0 ? 1 : stamp;
}

SessionStore::SessionStore(std::uint32_t timeout_secs, Now now)
    : sessions_(std::make_shared<utils::AsyncRwLock<Map>>()),
      removals_(std::make_shared<utils::WatchSender<int>>(0)),
      timeout_(timeout_secs),
      now_(std::move(now)) {}

asio::awaitable<Result<Session>> SessionStore::create_auth_session(std::string user_id,
                                                                   std::uint64_t stamp) const {
  auto id = random_uuid_v4();
  if (!id) co_return fail(id.error());
  // Read before the lock is awaited, so time spent waiting for it counts towards the session's
  // lifetime. The expiry is fixed here; looking a session up does not extend it.
  auto created = now_();
  Session session{std::move(*id), std::move(user_id), created, created + timeout_, std::nullopt, stamp};
  auto map = co_await sessions_->write();
  if (!map) co_return fail(AppError::internal("session store: cancelled"));
  // Sessions that are never presented again would stay forever; creation is the only way the
  // table grows, so dropping the expired ones here keeps it at the live sessions.
  auto dropped = std::erase_if(*map, [&](const auto& entry) { return created > entry.second.expires_at; });
  map->insert_or_assign(session.id, session);
  // Sent while the write lock is still held: a woken task needs the read lock for its look-up and
  // so sees the finished map.
  if (dropped > 0) removed();
  co_return session;
}

asio::awaitable<std::optional<Session>> SessionStore::get_valid_session(std::string id) const {
  // Every authenticated request asks: a shared lock, so they never wait for each other.
  {
    auto map = co_await sessions_->read();
    if (!map) co_return std::nullopt;
    auto it = map->find(id);
    if (it == map->end()) co_return std::nullopt;
    if (now_() <= it->second.expires_at) co_return it->second;
  }
  // The read lock was released at the end of the block above; asking for the write lock while
  // holding it would wait for itself.
  auto map = co_await sessions_->write();
  if (!map) co_return std::nullopt;
  // Looked up again, because another task may have removed or replaced the entry between the two
  // locks. The old iterator must not be reused either.
  auto it = map->find(id);
  if (it == map->end()) co_return std::nullopt;
  if (now_() > it->second.expires_at) {
    map->erase(it);
    removed();
    co_return std::nullopt;
  }
  co_return it->second;
}

asio::awaitable<Result<void>> SessionStore::delete_session(std::string id) const {
  auto map = co_await sessions_->write();
  // An unknown id is no error, and it wakes nobody.
  if (map && map->erase(id) > 0) removed();
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> SessionStore::delete_all_sessions() const {
  auto map = co_await sessions_->write();
  if (!map) co_return std::size_t{0};
  auto n = map->size();
  map->clear();
  if (n > 0) removed();
  co_return n;
}

asio::awaitable<Result<std::vector<std::string>>> SessionStore::list_sessions() const {
  std::vector<std::string> ids;
  auto map = co_await sessions_->read();
  if (map)
    for (const auto& entry : *map) ids.push_back(entry.first);
  co_return ids;
}

asio::awaitable<std::size_t> SessionStore::end_stale_sessions(
    std::string user_id, std::uint64_t current_stamp, std::optional<std::string> keep,
    std::shared_ptr<RevokedSessions> revoked) const {
  // An empty keep equals no id and so spares no session. A session with the unknown stamp 0 is
  // stale against any real stamp.
  auto stale = [&](const Session& s) {
    return s.user_id == user_id && s.password_stamp != current_stamp && s.id != keep;
  };
  auto map = co_await sessions_->write();
  if (!map) co_return 0;
  // The list's lock is taken while the table's is held. Code that took the table's lock while
  // holding the list's could deadlock with this.
  if (revoked) {
    std::vector<std::string> ids;
    for (const auto& [id, session] : *map)
      if (stale(session)) ids.push_back(id);
    co_await revoked->remember_revoked_sessions(std::move(ids), Revocation::password_changed);
  }
  auto n = std::erase_if(*map, [&](const auto& entry) { return stale(entry.second); });
  if (n > 0) removed();
  co_return n;
}

asio::awaitable<void> SessionStore::restamp_session(std::string id, std::uint64_t stamp) const {
  auto map = co_await sessions_->write();
  if (!map) co_return;
  // Only the stamp changes: the expiry stays, and no waiter is woken because nothing was removed.
  if (auto it = map->find(id); it != map->end()) it->second.password_stamp = stamp;
}

asio::awaitable<bool> SessionStore::empty() const {
  auto map = co_await sessions_->read();
  co_return !map || map->empty();
}

asio::awaitable<bool> SessionStore::wait_until_ended(std::string id) const {
  using namespace asio::experimental::awaitable_operators;
  auto removals = removals_->subscribe();
  asio::steady_timer expiry{co_await asio::this_coro::executor};
  while (true) {
    // Marked seen before the look-up, so a removal that follows it wakes the wait below.
    removals.borrow_and_update();
    // Copied out so that the read lock ends before the wait; held across it, the lock would keep
    // out the very removal being waited for.
    std::optional<Clock::time_point> expires_at;
    {
      auto map = co_await sessions_->read();
      if (!map) co_return false;
      if (auto it = map->find(id); it != map->end()) expires_at = it->second.expires_at;
    }
    // An id the table never held also counts as ended, at once.
    if (!expires_at || now_() > *expires_at) co_return true;
    // Valid up to the expiry instant included: wake just after it.
    expiry.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             *expires_at - now_()) +
                         std::chrono::milliseconds(1));
    bool stopped = false;
    try {
      // The first of the two to finish cancels the other. Any removal wakes this, also that of
      // another session; the loop then finds its own entry still there and waits again.
      auto woke = co_await (removals.changed() || expiry.async_wait(utils::use_tuple));
      (void)woke;
      stopped = co_await utils::cancelled();
    } catch (const boost::system::system_error&) {
      stopped = true;  // a cancelled task's awaits throw operation_aborted
    }
    if (stopped) co_return false;
  }
}

asio::awaitable<void> RevokedSessions::remember_revoked_sessions(std::vector<std::string> ids,
                                                                 Revocation why) {
  if (ids.empty()) co_return;
  auto list = co_await ids_.write();
  if (!list) co_return;
  // Appended at the back, so the trim below drops the oldest: 30 entries and 5 new ones make 35,
  // and the first 3 go.
  for (auto& id : ids) list->push_back({std::move(id), why});
  while (list->size() > kCapacity) list->pop_front();
}

asio::awaitable<bool> RevokedSessions::is_session_revoked(std::string id) const {
  auto why = co_await revocation_of(std::move(id));
  co_return why.has_value();
}

asio::awaitable<std::optional<Revocation>> RevokedSessions::revocation_of(std::string id) const {
  auto list = co_await ids_.read();
  if (!list) co_return std::nullopt;
  auto found = std::find_if(list->begin(), list->end(), [&](const Entry& e) { return e.id == id; });
  // An id pushed out by newer ones is not found either, and authenticate then reports it as
  // expired.
  if (found == list->end()) co_return std::nullopt;
  co_return found->why;
}

LoginSessions::LoginSessions(SessionStore store, std::shared_ptr<RevokedSessions> revoked)
    : store_(std::move(store)),
      revoked_(std::move(revoked)),
      lock_(std::make_shared<utils::AsyncMutex>()) {}

asio::awaitable<Result<Session>> LoginSessions::start(std::string user_id,
                                                      bool allow_multiple_sessions,
                                                      std::uint64_t password_stamp) const {
  // Held until the new session exists. Otherwise a second login could add its session between the
  // listing and the deletion below, and it would vanish without a reason. The lock is taken under
  // the multiple-session policy too, since such a login could be that second one.
  auto guard = co_await lock_->lock();
  if (!guard) co_return fail(AppError::internal("login: cancelled"));
  if (!allow_multiple_sessions) {
    auto ids = co_await store_.list_sessions();
    if (!ids) co_return fail(ids.error());
    // Remembered first: a socket woken by the removal reads why its session ended.
    co_await revoked_->remember_revoked_sessions(std::move(*ids));
    auto removed = co_await store_.delete_all_sessions();
    if (!removed) co_return fail(removed.error());
  }
  // Has to follow the deletion, which clears the whole table and would take the new session along.
  auto session = co_await store_.create_auth_session(std::move(user_id), password_stamp);
  co_return session;
}

}  // namespace tessery::auth
