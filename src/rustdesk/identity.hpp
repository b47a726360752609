#pragma once

#include "config/sections.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Device identity and keys: the uuid the rendezvous server knows the appliance by, the
/// Curve25519 box pair and the Ed25519 signing pair, in their stored Base64 form.
namespace tessery::rustdesk {

enum class CryptoError {
  init_failed,
  encryption_failed,
  decryption_failed,
  invalid_key_length,
  invalid_nonce,
  signature_verification_failed,
  key_conversion_failed,
};
std::string_view crypto_error_text(CryptoError e);

/// sodium_init; safe to call repeatedly.
bool init_crypto();

/// Secret bytes are wiped when a pair is destroyed or overwritten.
struct BoxKeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 32> secret_key{};
  BoxKeyPair() = default;
  BoxKeyPair(const BoxKeyPair&) = default;
  BoxKeyPair& operator=(const BoxKeyPair& other);
  ~BoxKeyPair();
  static BoxKeyPair generate();
};

struct SigningKeyPair {
  std::array<std::uint8_t, 64> secret_key{};  // seed then public key (libsodium's form)
  std::array<std::uint8_t, 32> public_key{};
  SigningKeyPair() = default;
  SigningKeyPair(const SigningKeyPair&) = default;
  SigningKeyPair& operator=(const SigningKeyPair& other);
  ~SigningKeyPair();
  static SigningKeyPair generate();
};

/// Standard padded Base64; decoding accepts only the canonical text.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

/// The stored pair when both fields are present, canonical and 32 bytes each.
std::optional<BoxKeyPair> stored_box_keypair(const config::RustDeskConfig& config);
enum class StoredKey { absent, invalid };
/// The stored signing pair (32-byte public, 64-byte secret), or why there is none.
std::expected<SigningKeyPair, StoredKey> stored_signing_keypair(
    const config::RustDeskConfig& config);

using Uuid = std::array<std::uint8_t, 16>;
/// 32 hex digits, the hyphenated form, braced, or "urn:uuid:" and the hyphenated form.
std::optional<Uuid> parse_uuid(std::string_view text);
Uuid random_uuid_v4();
/// Lower-case hyphenated.
std::string format_uuid(const Uuid& uuid);

/// Writes the pairs and the uuid text into `config` where they differ; true when anything changed.
bool sync_rustdesk_keys(config::RustDeskConfig& config, const BoxKeyPair& box,
                        const SigningKeyPair& signing, const std::string& uuid);

}  // namespace tessery::rustdesk
