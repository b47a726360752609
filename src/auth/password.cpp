/*
 * Makes and checks Argon2 password hashes stored as PHC strings. hash_password draws a salt, runs
 * argon2_raw with the constants below and writes those settings into the string. verify_password
 * takes the string apart with parse_phc, runs argon2_raw with the settings found there and
 * compares the two results. Both go through ensure_sodium before they use Argon2, and both get the
 * working memory from the mmap callbacks.
 */
#include "auth/password.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <sodium.h>

#include <sys/mman.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tessery::auth {
namespace {

// The cost settings apply to new hashes only. Each string carries its own, so changing them here
// leaves stored hashes verifiable.
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kIterations = 2;
constexpr std::uint32_t kParallelism = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only fails when no random source exists, where no salt could be made safely.
    if (sodium_init() < 0) std::abort();
  });
}

// The fields of a PHC string: $id[$v=version][$params][$salt[$hash]].
struct Phc {
  // The views point into the parsed string, which must outlive the Phc.
  std::string_view id;
  std::optional<std::string_view> version;
  std::string_view params;
  std::string_view salt;
  std::string_view hash;
};

bool is_phc_symbol(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// The parse error texts are the user's only hint of what is wrong with a stored hash.
std::expected<Phc, std::string> parse_phc(std::string_view s) {
  if (s.empty() || s[0] != '$') return std::unexpected("password hash string missing field");
  std::vector<std::string_view> fields;
  // Starts after the leading '$', so fields[0] is the id. The loop pushes at least one field: "$"
  // alone gives one empty field, which the id check refuses.
  std::size_t start = 1;
  while (true) {
    auto end = s.find('$', start);
    fields.push_back(
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  Phc phc;
  phc.id = fields[0];
  if (phc.id.empty() || phc.id.size() > 32) return std::unexpected("password hash string invalid");
  for (char c : phc.id)
    if (!is_phc_symbol(c)) return std::unexpected("password hash string invalid");
  // The index moves on only when a field is taken, so a missing optional field shifts the later
  // ones: in "$argon2id$m=8,t=1,p=1$salt" the version stays unset and fields[1] becomes the
  // params.
  std::size_t i = 1;
  if (i < fields.size() && fields[i].starts_with("v=")) phc.version = fields[i++].substr(2);
  // Salt and hash are base64 without padding, so an '=' can only mean a parameter list.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) phc.params = fields[i++];
  if (i < fields.size()) phc.salt = fields[i++];
  if (i < fields.size()) phc.hash = fields[i++];
  if (i < fields.size()) return std::unexpected("password hash string contains trailing data");
  // A dot passes here but is not in the alphabet unbase64 reads, so verify_password answers false
  // for it instead of an error.
  for (auto f : {phc.salt, phc.hash})
    for (char c : f)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '.')
        return std::unexpected("password hash string contains invalid characters");
  if (!phc.params.empty()) {
    std::string_view rest = phc.params;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto pair = rest.substr(0, comma);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == pair.size())
        return std::unexpected("password hash string parameter invalid");
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return phc;
}

// The whole text must be a number that fits: "19" gives 19, while "", "19x", "-1" and "4294967296"
// give nothing.
std::optional<std::uint32_t> to_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view b64) {
  // Four characters hold three bytes; the 3 extra bytes cover the rounding. 43 characters give
  // room for 32 + 3 = 35 bytes and decode to 32, and the resize below cuts the rest.
  std::vector<unsigned char> out(b64.size() * 3 / 4 + 3);
  std::size_t len = 0;
  // With no end pointer passed, libsodium fails on text it cannot read to the end instead of
  // returning the part before it.
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The hash's working memory (19 MiB for ours) is mapped for each call and unmapped after it:
// from malloc, glibc keeps such a block in the process after the first login.
int map_hash_memory(std::uint8_t** memory, std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not a null pointer.
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

// munmap needs the length of the mapping; libargon2 passes the same size to both callbacks.
void unmap_hash_memory(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

// One raw Argon2 hash of `out.size()` bytes, with its memory from the mapping above.
int argon2_raw(argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m,
               std::uint32_t p, std::span<const unsigned char> salt, std::string_view password,
               std::span<unsigned char> out) {
  // Zeroed first, so the optional secret and associated data are absent.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  // Unlike the thread count, the number of lanes changes the result, so it must be the p that the
  // hash was made with.
  ctx.lanes = p;
  ctx.threads = 1;  // the result does not depend on it; no threads are spawned
  ctx.version = version;
  ctx.allocate_cbk = map_hash_memory;
  ctx.free_cbk = unmap_hash_memory;
  // The default flags do not ask libargon2 to wipe the password, which is why casting away its
  // const above is acceptable.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, type);
}

std::string base64(std::span<const unsigned char> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // The length from libsodium counts a terminating zero: 16 bytes need 22 characters and give 23
  // here.
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  ensure_sodium();
  unsigned char salt[kSaltBytes];
  unsigned char hash[kHashBytes];
  // A fresh salt for each call, so the same password gives a different string every time.
  randombytes_buf(salt, sizeof salt);
  int rc = argon2_raw(Argon2_id, ARGON2_VERSION_13, kIterations, kMemoryKib, kParallelism, salt,
                      password, hash);
  if (rc != ARGON2_OK) {
    sodium_memzero(salt, sizeof salt);
    return fail(
        AppError::internal(fmt::format("Password hashing failed: {}", argon2_error_message(rc))));
  }
  // The PHC string as libargon2 encodes it.
  auto encoded = fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, kMemoryKib,
                             kIterations, kParallelism, base64(salt), base64(hash));
  sodium_memzero(salt, sizeof salt);
  sodium_memzero(hash, sizeof hash);
  return encoded;
}

Result<bool> verify_password(std::string_view text, std::string_view password) {
  auto phc = parse_phc(text);
  if (!phc) return fail(AppError::internal(fmt::format("Invalid password hash: {}", phc.error())));

  argon2_type type;
  if (phc->id == "argon2id")
    type = Argon2_id;
  else if (phc->id == "argon2i")
    type = Argon2_i;
  else if (phc->id == "argon2d")
    type = Argon2_d;
  else
    return false;

  std::uint32_t version = ARGON2_VERSION_13;  // 19 when the string names none
  if (phc->version) {
    auto v = to_u32(*phc->version);
    // Only 1.0 (16) and 1.3 (19) exist for libargon2, and the two give different hashes for the
    // same input.
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return false;
    version = *v;
  }
  std::optional<std::uint32_t> m, t, p;
  std::string_view rest = phc->params;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto pair = rest.substr(0, comma);
    // parse_phc has already refused a pair without '=' or with an empty side, so eq is a real
    // position.
    auto eq = pair.find('=');
    auto name = pair.substr(0, eq);
    auto value = to_u32(pair.substr(eq + 1));
    if (!value) return false;
    if (name == "m")
      m = value;
    else if (name == "t")
      t = value;
    else if (name == "p")
      p = value;
    else if (name != "keyid" && name != "data")
      return false;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  // No defaults are assumed: a string that lacks one of the three costs cannot be recomputed.
  if (!m || !t || !p) return false;
  auto salt = unbase64(phc->salt);
  auto expected = unbase64(phc->hash);
  // A string without a hash field decodes to zero bytes and stops here; a comparison of zero bytes
  // would count as equal.
  if (!salt || !expected || expected->size() < 10 || expected->size() > 64) return false;

  ensure_sodium();
  // Sized by the stored hash, because the output length is itself an input of Argon2: a 32-byte
  // hash is not the start of a 64-byte one.
  std::vector<unsigned char> computed(expected->size());
  // libargon2 also checks the ranges, so a salt under 8 bytes, for example, ends as false here.
  if (argon2_raw(type, version, *t, *m, *p, *salt, password, computed) != ARGON2_OK) return false;
  // Takes the same time wherever the first difference is, unlike memcmp.
  bool match = sodium_memcmp(computed.data(), expected->data(), computed.size()) == 0;
  sodium_memzero(computed.data(), computed.size());
  return match;
}

}  // namespace tessery::auth
