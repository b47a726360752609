/*
 * Issues and checks stateless login tokens of the form expiry, dot, hex MAC. Opening loads a
 * 32-byte key from the data directory or creates one, and both issuing and verifying derive the
 * MAC from that key, so nothing is stored per token. Verifying recomputes the MAC from the
 * caller's user id and stamp plus the expiry read from the token, so a change in any of them, or
 * in the key, makes the token fail.
 */
#include "auth/login_proof.hpp"

#include "utils/log.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tessery::auth {
namespace {

constexpr std::string_view kKeyFile = "login-proof.key";
// A clock behind the one that issued a proof (a board with no real-time clock, before NTP
// answers) sees its expiry further ahead than its lifetime.
constexpr std::chrono::seconds kClockBehind{std::chrono::days{365}};

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::auth::login_proof");
  return *logger;
}

// sodium_init returns 1 when the library is already initialised, so only a negative result is
// fatal. The static runs it once, even with concurrent callers.
void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) std::abort();
}

// Outcomes that open() handles itself; other failures to open the file travel as the error of the
// Result.
enum class KeyFile { read, missing, wrong_size, not_regular };

// Reads the key from `path` without waiting on it: a FIFO or a device there would hold start-up.
Result<KeyFile> read_key(const std::filesystem::path& path, std::array<unsigned char, 32>& key) {
  // O_NONBLOCK lets the open of a FIFO return at once, and the fstat on the descriptor then turns
  // it away, judging the very file that was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return KeyFile::missing;
    if (errno == ELOOP) return KeyFile::not_regular;  // a symbolic link
    return std::unexpected(
        AppError::io(fmt::format("open {}: {}", path.string(), strerror(errno))));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return KeyFile::not_regular;
  }
  // One byte more than the key, so a longer file shows: a 40-byte file stops at 33 and counts as
  // wrong_size, as does a 10-byte one at 10.
  std::array<unsigned char, 33> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != key.size()) return KeyFile::wrong_size;
  std::copy_n(buffer.begin(), key.size(), key.begin());
  sodium_memzero(buffer.data(), buffer.size());
  return KeyFile::read;
}

// Writes a fresh key next to `path` and moves it into place, so a reader never sees half a key.
Result<void> write_key(const std::filesystem::path& path,
                       const std::array<unsigned char, 32>& key) {
  auto temporary = path;
  temporary += ".new";
  // Whatever a failed run left there goes: a file of our own is made, never opened.
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(
        AppError::io(fmt::format("create {}: {}", temporary.string(), strerror(errno))));
  bool ok =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // The close comes first in the condition so that the descriptor is released even when the write
  // or fsync failed.
  ok = ::close(fd) == 0 && ok;
  // The rename follows the fsync, so the name never points to a key whose bytes were not flushed.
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
  if (*found == KeyFile::read) return LoginProof{key};
  randombytes_buf(key.data(), key.size());
  // Returns before write_key, whose rename would replace what stands at the path.
  if (*found == KeyFile::not_regular) {
    log().warn("{} is not a regular file: left alone, login proofs last for this run only",
               path.string());
    return LoginProof{key};
  }
  if (*found == KeyFile::wrong_size)
    log().warn("{} holds no key of {} bytes: replaced, which voids every login proof given before",
               path.string(), key.size());
  auto written = write_key(path, key);
  if (!written) return std::unexpected(written.error());
  return LoginProof{key};
}

std::array<unsigned char, 32> LoginProof::mac(std::string_view user_id, std::uint64_t stamp,
                                              std::int64_t expiry) const {
  // Stamp and expiry are plain decimals at the end, so two different sets of fields cannot yield
  // the same message, even if the id holds a newline.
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
  // 32 bytes give 64 digits plus the terminating NUL that sodium writes; pop_back drops the NUL,
  // leaving the 64 characters verify() insists on.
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
  // The number must fill everything before the dot: "12x." stops early and an empty prefix is an
  // error.
  if (ec != std::errc{} || end != token.data() + dot) return false;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The upper limit is 30 + 365 = 395 days ahead, or 34128000 seconds.
  if (expiry <= seconds || expiry - seconds > (kLifetime + kClockBehind).count()) return false;
  std::array<unsigned char, 32> given{};
  std::size_t length = 0;
  auto hex = token.substr(dot + 1);
  // With no end pointer passed, sodium reports an error unless the whole text is hex.
  if (sodium_hex2bin(given.data(), given.size(), hex.data(), hex.size(), nullptr, &length,
                     nullptr) != 0 ||
      length != given.size())
    return false;
  auto expected = mac(user_id, stamp, expiry);
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string LoginProof::cookie(std::string_view token) {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/api/auth/login; Max-Age={}", kCookie,
                     token, kLifetime.count());
}

}  // namespace tessery::auth
