#pragma once

#include "error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessery::auth {

/// Proof that a browser logged in before, carried in a cookie and checked without Argon2. It
/// opens nothing: it only puts that browser's next login ahead of a crowd of guessers (see
/// `LoginGuard::begin`). The cookie is an HMAC-SHA-256, under a random key kept in the data
/// directory, of the user's id, the stamp of the user's password hash and the expiry, so it
/// cannot be forged, is worth nothing to another user, ends with its expiry, and a password
/// change ends every one.
class LoginProof {
 public:
  static constexpr std::string_view kCookie = "tessery_login_proof";
  static constexpr std::chrono::seconds kLifetime{std::chrono::days{30}};

  /// Reads the key from `dir`, or makes one there (readable by the owner only). Blocking, but
  /// never waits on what is there: anything but a regular file is left alone and the key lasts
  /// for this run only; a file of another size is replaced. Either says so in a WARN.
  static Result<LoginProof> open(const std::filesystem::path& dir);

  /// A proof for the user whose password hash has `stamp`, valid from `now` for `kLifetime`.
  std::string issue(std::string_view user_id, std::uint64_t stamp,
                    std::chrono::system_clock::time_point now) const;
  /// Whether `token` proves a login of that user under that password, still valid at `now`.
  bool verify(std::string_view token, std::string_view user_id, std::uint64_t stamp,
              std::chrono::system_clock::time_point now) const;
  /// The cookie that carries `token`: sent back with logins only, never read by scripts.
  static std::string cookie(std::string_view token);

 private:
  explicit LoginProof(std::array<unsigned char, 32> key) : key_(key) {}
  std::array<unsigned char, 32> mac(std::string_view user_id, std::uint64_t stamp,
                                    std::int64_t expiry) const;

  std::array<unsigned char, 32> key_;
};

}  // namespace tessery::auth
