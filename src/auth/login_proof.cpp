#include "auth/login_proof.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tessery::auth {
namespace {

constexpr std::string_view kKeyFile = "login-proof.key";

void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) std::abort();
}

// Reads exactly the key's size from `path`; false when the file is missing or has another size.
Result<bool> read_key(const std::filesystem::path& path, std::array<unsigned char, 32>& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(
        AppError::io(fmt::format("open {}: {}", path.string(), strerror(errno))));
  }
  std::array<unsigned char, 33> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != key.size()) return false;
  std::copy_n(buffer.begin(), key.size(), key.begin());
  sodium_memzero(buffer.data(), buffer.size());
  return true;
}

// Writes a fresh key next to `path` and moves it into place, so a reader never sees half a key.
Result<void> write_key(const std::filesystem::path& path,
                       const std::array<unsigned char, 32>& key) {
  auto temporary = path;
  temporary += ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(
        AppError::io(fmt::format("create {}: {}", temporary.string(), strerror(errno))));
  bool ok =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(
        AppError::io(fmt::format("write {}: {}", path.string(), strerror(errno))));
  }
  return {};
}

}  // namespace

Result<LoginProof> LoginProof::open(const std::filesystem::path& dir) {
  ensure_sodium();
  auto path = dir / kKeyFile;
  std::array<unsigned char, 32> key{};
  auto found = read_key(path, key);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    randombytes_buf(key.data(), key.size());
    auto written = write_key(path, key);
    if (!written) return std::unexpected(written.error());
  }
  return LoginProof{key};
}

std::array<unsigned char, 32> LoginProof::mac(std::string_view user_id, std::uint64_t stamp,
                                              std::int64_t expiry) const {
  auto message = fmt::format("tessery login proof\n{}\n{}\n{}", user_id, stamp, expiry);
  std::array<unsigned char, 32> out{};
  crypto_auth_hmacsha256(out.data(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key_.data());
  return out;
}

std::string LoginProof::issue(std::string_view user_id, std::uint64_t stamp,
                              std::chrono::system_clock::time_point now) const {
  auto expiry =
      std::chrono::duration_cast<std::chrono::seconds>((now + kLifetime).time_since_epoch())
          .count();
  auto digest = mac(user_id, stamp, expiry);
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return fmt::format("{}.{}", expiry, hex);
}

bool LoginProof::verify(std::string_view token, std::string_view user_id, std::uint64_t stamp,
                        std::chrono::system_clock::time_point now) const {
  auto dot = token.find('.');
  if (dot == std::string_view::npos || token.size() - dot - 1 != 64) return false;
  std::int64_t expiry = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + dot, expiry);
  if (ec != std::errc{} || end != token.data() + dot) return false;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (expiry <= seconds || expiry - seconds > kLifetime.count()) return false;
  std::array<unsigned char, 32> given{};
  std::size_t length = 0;
  auto hex = token.substr(dot + 1);
  if (sodium_hex2bin(given.data(), given.size(), hex.data(), hex.size(), nullptr, &length,
                     nullptr) != 0 ||
      length != given.size())
    return false;
  auto expected = mac(user_id, stamp, expiry);
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string LoginProof::cookie(std::string_view token) {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/api/auth/login; Max-Age={}", kCookie,
                     token, kLifetime.count());
}

}  // namespace tessery::auth
