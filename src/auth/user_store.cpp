/*
 * Reads and changes the one user account in the SQLite database. Database work runs as jobs on the
 * pool, and fetch_single_user_on is the shared read that refuses a table with more than one user.
 * Both ways of changing a password go through store_password, which hashes and updates. The jobs
 * own their strings by moving them into the lambda, since they run after the calling function has
 * handed back its awaitable.
 */
#include "auth/user_store.hpp"

#include "auth/password.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <sys/random.h>

#include <chrono>

namespace tessery::auth {
namespace {

constexpr std::string_view kInsertUserSql =
    "\n            INSERT INTO users (id, username, password_hash)\n"
    "            VALUES (?1, ?2, ?3)\n            ";
constexpr std::string_view kUpdatePasswordSql =
    "UPDATE users SET password_hash = ?1, updated_at = ?2 WHERE id = ?3";

Result<std::optional<User>> fetch_single_user_on(db::Connection& c) {
  // Two rows are enough to tell a single account from several without reading the whole table.
  auto stmt = c.prepare("SELECT id, username, password_hash FROM users ORDER BY rowid ASC LIMIT 2");
  if (!stmt) return fail(stmt.error());
  std::vector<User> users;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    users.push_back({stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""),
                     stmt->column_text(2).value_or("")});
  }
  if (users.size() > 1)
    return fail(
        AppError::internal("Multiple user accounts in database; this build supports only one"));
  // An empty table is a normal result, a success holding no user, so callers test both the Result
  // and the optional.
  if (users.empty()) return std::optional<User>{};
  return std::optional<User>{std::move(users.front())};
}

// What an update did: how many rows it changed, and the hash it wrote. Zero rows means that no
// user has that id; store_password leaves it to the caller to judge.
struct Stored {
  std::uint64_t changed = 0;
  std::string hash;
};

Result<Stored> store_password(db::Connection& c, const std::string& user_id,
                              const std::string& password) {
  auto hash = hash_password(password);
  if (!hash) return fail(hash.error());
  auto stmt = c.prepare(kUpdatePasswordSql);
  if (!stmt) return fail(stmt.error());
  // The order of the calls must follow ?1, ?2, ?3 in the statement: hash, time, id.
  stmt->bind_text_argument(*hash).bind_text_argument(rfc3339_now()).bind_text_argument(user_id);
  auto changed = stmt->execute();
  if (!changed) return fail(changed.error());
  return Stored{*changed, std::move(*hash)};
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    auto n = ::getrandom(b + got, sizeof b - got, 0);
    // Moves on only by the bytes received, so a short or interrupted read is continued from where
    // it stopped.
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Version and variant bits as UUID v4 requires: 0xab becomes 0x4b here, and 0xff becomes 0xbf in
  // the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  // Rounded down, so the remainder lies between 0 and 999999999 nanoseconds and fits the nine
  // digits below.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  // fmt formats a time point in local time: the calendar fields come from gmtime_r instead.
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", utc);
  if (nanos != 0) {
    // The leading zeros carry the value: 5000000 ns is padded to "005000000" and trimmed to "005",
    // giving ".005". As nanos is not 0 here, a digit other than zero exists and the trim leaves at
    // least one.
    auto fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

asio::awaitable<Result<std::optional<User>>> fetch_single_user(db::DbPool pool) {
  return pool.run([](db::Connection& c) { return fetch_single_user_on(c); });
}

namespace {
const std::string& dummy_password_hash() {
  // Made at the first call and then reused. Concurrent first callers wait for it, as C++
  // guarantees for a local static.
  static const std::string hash = hash_password("unknown user").value_or("");
  return hash;
}
}  // namespace

namespace {

Result<std::optional<User>> check_user_password(Result<std::optional<User>> user,
                                                const std::string& username,
                                                const std::string& password) {
  if (!user) return user;
  if (!*user || (*user)->username != username) {
    // An unknown name costs one hash as well, so the answer's timing tells no name apart.
    (void)verify_password(dummy_password_hash(), password);
    // The same empty result as for a wrong password, so the caller cannot tell the two apart.
    return std::optional<User>{};
  }
  auto match = verify_password((*user)->password_hash, password);
  // A stored hash that is not a PHC string is reported as an error, not as a wrong password.
  if (!match) return fail(match.error());
  if (!*match) return std::optional<User>{};
  return user;
}

}  // namespace

asio::awaitable<Result<std::optional<User>>> verify_user_password(db::DbPool pool,
                                                                  std::string username,
                                                                  std::string password,
                                                                  utils::BlockingPool* hashing) {
  // With no hashing pool, one database job does both steps and holds its connection for the length
  // of the hash.
  if (!hashing) {
    auto checking = pool.run([username = std::move(username), password = std::move(password)](
                                 db::Connection& c) -> Result<std::optional<User>> {
      return check_user_password(fetch_single_user_on(c), username, password);
    });
    co_return co_await std::move(checking);
  }
  // Here the database job ends with the read, so its connection is not tied up while the other
  // pool hashes.
  auto reading = fetch_single_user(pool);
  auto user = co_await std::move(reading);
  if (!user) co_return fail(user.error());
  // The job owns all three values. It is mutable because the user is moved on into the check, so
  // it can run only once.
  auto checking = hashing->run([user = std::move(user), username = std::move(username),
                                password = std::move(password)]() mutable {
    return check_user_password(std::move(user), username, password);
  });
  co_return co_await std::move(checking);
}

asio::awaitable<Result<void>> create_user(db::DbPool pool, std::string username,
                                          std::string password) {
  return pool.run([username = std::move(username),
                   password = std::move(password)](db::Connection& c) -> Result<void> {
    // BEGIN IMMEDIATE takes SQLite's write lock before the read. With a plain BEGIN, two
    // concurrent calls could both see an empty table before either inserts.
    auto tx = db::Transaction::begin_immediate(c);
    if (!tx) return fail(tx.error());
    auto existing = fetch_single_user_on(c);
    if (!existing) return fail(existing.error());
    if (*existing) return fail(AppError::bad_request("A user account already exists"));
    // Hashed after the check for an existing account, so a refused request does not pay for it.
    // The write lock is held meanwhile.
    auto hash = hash_password(password);
    if (!hash) return fail(hash.error());
    auto stmt = c.prepare(kInsertUserSql);
    if (!stmt) return fail(stmt.error());
    stmt->bind_text_argument(new_uuid_v4()).bind_text_argument(username).bind_text_argument(*hash);
    if (auto done = stmt->execute(); !done) return fail(done.error());
    // The insert lasts only through this commit; each return above leaves without it.
    return tx->commit();
  });
}

asio::awaitable<Result<void>> update_password(db::DbPool pool, std::string user_id,
                                              std::string new_password) {
  return pool.run([user_id = std::move(user_id),
                   password = std::move(new_password)](db::Connection& c) -> Result<void> {
    // The number of changed rows is not looked at, so an unknown user_id still gives success.
    // replace_user_password is the one that reports it.
    auto done = store_password(c, user_id, password);
    if (!done) return fail(done.error());
    return {};
  });
}

asio::awaitable<Result<void>> update_username(db::DbPool pool, std::string user_id,
                                              std::string new_username) {
  // Positions matter: the entries fill ?1, ?2 and ?3, so the id has to come last.
  std::vector<std::string> params;
  params.push_back(std::move(new_username));
  params.push_back(rfc3339_now());
  params.push_back(std::move(user_id));
  auto r = co_await pool.execute_query(
      "UPDATE users SET username = ?1, updated_at = ?2 WHERE id = ?3", std::move(params));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> replace_user_password(db::DbPool pool, std::string user_id,
                                                           std::string new_password) {
  return pool.run([user_id = std::move(user_id),
                   password = std::move(new_password)](db::Connection& c) -> Result<std::string> {
    auto user = fetch_single_user_on(c);
    if (!user) return fail(user.error());
    if (!*user) return fail(AppError::not_found("User not found"));
    // The account exists but is not the one the caller names, so this is an authentication error
    // and not a missing user.
    if ((*user)->id != user_id) return fail(AppError::auth("Invalid session"));
    auto stored = store_password(c, user_id, password);
    if (!stored) return fail(stored.error());
    // The read and the update are separate statements without a transaction, so the row can
    // disappear between them; zero changed rows tells that.
    if (stored->changed == 0) return fail(AppError::not_found("User not found"));
    // The exact text now stored, from which password_stamp can be computed without reading the row
    // again.
    return std::move(stored->hash);
  });
}

asio::awaitable<Result<void>> update_user_password(db::DbPool pool, std::string user_id,
                                                   std::string new_password) {
  // Same checks and errors as replace_user_password; only the new hash is dropped.
  auto stored =
      co_await replace_user_password(std::move(pool), std::move(user_id), std::move(new_password));
  if (!stored) co_return fail(stored.error());
  co_return Result<void>{};
}

}  // namespace tessery::auth
