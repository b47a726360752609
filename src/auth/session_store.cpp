#include "auth/session_store.hpp"

#include <fmt/format.h>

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
      if (errno == EINTR) continue;
      return fail(AppError::internal(
          fmt::format("no random bytes for a session id: {}", std::system_category().message(errno))));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                     b[13], b[14], b[15]);
}

SessionStore::SessionStore(std::uint32_t timeout_secs, Now now)
    : sessions_(std::make_shared<utils::AsyncRwLock<Map>>()),
      timeout_(timeout_secs),
      now_(std::move(now)) {}

asio::awaitable<Result<Session>> SessionStore::create_auth_session(std::string user_id) const {
  auto id = random_uuid_v4();
  if (!id) co_return fail(id.error());
  auto created = now_();
  Session session{std::move(*id), std::move(user_id), created, created + timeout_, std::nullopt};
  auto map = co_await sessions_->write();
  if (!map) co_return fail(AppError::internal("session store: cancelled"));
  // Sessions that are never presented again would stay forever; creation is the only way the
  // table grows, so dropping the expired ones here keeps it at the live sessions.
  std::erase_if(*map, [&](const auto& entry) { return created > entry.second.expires_at; });
  map->insert_or_assign(session.id, session);
  co_return session;
}

asio::awaitable<std::optional<Session>> SessionStore::get_valid_session(std::string id) const {
  auto map = co_await sessions_->write();
  if (!map) co_return std::nullopt;
  auto it = map->find(id);
  if (it == map->end()) co_return std::nullopt;
  if (now_() > it->second.expires_at) {
    map->erase(it);
    co_return std::nullopt;
  }
  co_return it->second;
}

asio::awaitable<Result<void>> SessionStore::delete_session(std::string id) const {
  auto map = co_await sessions_->write();
  if (map) map->erase(id);
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> SessionStore::delete_all_sessions() const {
  auto map = co_await sessions_->write();
  if (!map) co_return std::size_t{0};
  auto n = map->size();
  map->clear();
  co_return n;
}

asio::awaitable<Result<std::vector<std::string>>> SessionStore::list_sessions() const {
  std::vector<std::string> ids;
  auto map = co_await sessions_->read();
  if (map)
    for (const auto& entry : *map) ids.push_back(entry.first);
  co_return ids;
}

asio::awaitable<void> RevokedSessions::remember_revoked_sessions(std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  auto list = co_await ids_.write();
  if (!list) co_return;
  for (auto& id : ids) list->push_back(std::move(id));
  while (list->size() > kCapacity) list->pop_front();
}

asio::awaitable<bool> RevokedSessions::is_session_revoked(std::string id) const {
  auto list = co_await ids_.read();
  if (!list) co_return false;
  bool found = std::find(list->begin(), list->end(), id) != list->end();
  co_return found;
}

LoginSessions::LoginSessions(SessionStore store, std::shared_ptr<RevokedSessions> revoked)
    : store_(std::move(store)),
      revoked_(std::move(revoked)),
      lock_(std::make_shared<utils::AsyncMutex>()) {}

asio::awaitable<Result<Session>> LoginSessions::start(std::string user_id,
                                                      bool allow_multiple_sessions) const {
  auto guard = co_await lock_->lock();
  if (!guard) co_return fail(AppError::internal("login: cancelled"));
  if (!allow_multiple_sessions) {
    auto ids = co_await store_.list_sessions();
    if (!ids) co_return fail(ids.error());
    auto removed = co_await store_.delete_all_sessions();
    if (!removed) co_return fail(removed.error());
    co_await revoked_->remember_revoked_sessions(std::move(*ids));
  }
  auto session = co_await store_.create_auth_session(std::move(user_id));
  co_return session;
}

}  // namespace tessery::auth
