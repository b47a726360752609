#pragma once

#include "db/database.hpp"
#include "error.hpp"
#include "utils/blocking_pool.hpp"

#include <optional>
#include <string>

namespace tessery::auth {

/// The single local user, as read from table `users`.
struct User {
  std::string id;
  std::string username;
  std::string password_hash;
  friend bool operator==(const User&, const User&) = default;
};

/// No user, or the one user; two rows are the `Internal` error "Multiple user accounts in
/// database; this build supports only one".
asio::awaitable<Result<std::optional<User>>> fetch_single_user(db::DbPool pool);

/// The user when `username` (compared exactly) and `password` match; nothing otherwise. The row
/// is read on the pool's worker; the hash (tens of milliseconds of CPU) is checked on `hashing`,
/// so that checks side by side neither queue behind each other nor hold up the database. Without
/// `hashing` it is checked on the pool's worker too.
asio::awaitable<Result<std::optional<User>>> verify_user_password(
    db::DbPool pool, std::string username, std::string password,
    utils::BlockingPool* hashing = nullptr);

/// Creates the one user; `BadRequest` "A user account already exists" when there is one. The
/// check and the insert share one transaction, so two set-ups cannot both create a user.
asio::awaitable<Result<void>> create_user(db::DbPool pool, std::string username,
                                          std::string password);

asio::awaitable<Result<void>> update_password(db::DbPool pool, std::string user_id,
                                              std::string new_password);
asio::awaitable<Result<void>> update_username(db::DbPool pool, std::string user_id,
                                              std::string new_username);

/// The command-line password reset: looks the user up again, refuses another user than
/// `user_id` ("Invalid session") or a vanished one ("User not found"), then stores the new hash.
asio::awaitable<Result<void>> update_user_password(db::DbPool pool, std::string user_id,
                                                   std::string new_password);
/// The same, giving the hash it stored.
asio::awaitable<Result<std::string>> replace_user_password(db::DbPool pool, std::string user_id,
                                                           std::string new_password);

/// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string new_uuid_v4();
/// The current UTC time in RFC 3339 with "Z" and as many fraction digits as it needs.
std::string rfc3339_now();

}  // namespace tessery::auth
