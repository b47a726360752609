#include "rustdesk/identity.hpp"

#include <sodium.h>

namespace tessery::rustdesk {

std::string_view crypto_error_text(CryptoError e) {
  switch (e) {
    case CryptoError::init_failed:
      return "The crypto library (libsodium) could not be initialised";
    case CryptoError::encryption_failed:
      return "Encryption failed";
    case CryptoError::decryption_failed:
      return "Decryption failed";
    case CryptoError::invalid_key_length:
      return "Invalid key length";
    case CryptoError::invalid_nonce:
      return "Invalid nonce";
    case CryptoError::signature_verification_failed:
      return "Signature verification failed";
    case CryptoError::key_conversion_failed:
      return "Key conversion failed";
  }
  return "crypto error";
}

bool init_crypto() { return sodium_init() >= 0; }

BoxKeyPair& BoxKeyPair::operator=(const BoxKeyPair& other) {
  sodium_memzero(secret_key.data(), secret_key.size());
  public_key = other.public_key;
  secret_key = other.secret_key;
  return *this;
}
BoxKeyPair::~BoxKeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }
BoxKeyPair BoxKeyPair::generate() {
  BoxKeyPair pair;
  crypto_box_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

SigningKeyPair& SigningKeyPair::operator=(const SigningKeyPair& other) {
  sodium_memzero(secret_key.data(), secret_key.size());
  public_key = other.public_key;
  secret_key = other.secret_key;
  return *this;
}
SigningKeyPair::~SigningKeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }
SigningKeyPair SigningKeyPair::generate() {
  SigningKeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return pair;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  // Non-canonical texts (stray bits in the last character) decode too: compare the re-encoding.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

std::optional<BoxKeyPair> stored_box_keypair(const config::RustDeskConfig& config) {
  if (!config.public_key || !config.private_key) return std::nullopt;
  auto pk = base64_decode(*config.public_key);
  auto sk = base64_decode(*config.private_key);
  std::optional<BoxKeyPair> pair;
  if (pk && sk && pk->size() == 32 && sk->size() == 32) {
    pair.emplace();
    std::copy(pk->begin(), pk->end(), pair->public_key.begin());
    std::copy(sk->begin(), sk->end(), pair->secret_key.begin());
  }
  if (sk) sodium_memzero(sk->data(), sk->size());
  return pair;
}

std::expected<SigningKeyPair, StoredKey> stored_signing_keypair(
    const config::RustDeskConfig& config) {
  if (!config.signing_public_key || !config.signing_private_key)
    return std::unexpected(StoredKey::absent);
  auto pk = base64_decode(*config.signing_public_key);
  auto sk = base64_decode(*config.signing_private_key);
  std::expected<SigningKeyPair, StoredKey> result = std::unexpected(StoredKey::invalid);
  if (pk && sk && pk->size() == 32 && sk->size() == 64) {
    SigningKeyPair pair;
    std::copy(pk->begin(), pk->end(), pair.public_key.begin());
    std::copy(sk->begin(), sk->end(), pair.secret_key.begin());
    result = pair;
  }
  if (sk) sodium_memzero(sk->data(), sk->size());
  return result;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 45) {
    if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
    text.remove_prefix(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  Uuid out{};
  for (std::size_t i = 0; i < 32; ++i) {
    char c = hex[i];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return std::nullopt;
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | (i % 2 ? v : v << 4));
  }
  return out;
}

Uuid random_uuid_v4() {
  Uuid u;
  randombytes_buf(u.data(), u.size());
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

std::string format_uuid(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 15]);
  }
  return out;
}

bool sync_rustdesk_keys(config::RustDeskConfig& config, const BoxKeyPair& box,
                        const SigningKeyPair& signing, const std::string& uuid) {
  bool changed = false;
  auto set = [&](std::optional<std::string>& field, std::string value) {
    if (field != value) {
      field = std::move(value);
      changed = true;
    }
  };
  set(config.public_key, base64_encode(box.public_key));
  set(config.private_key, base64_encode(box.secret_key));
  set(config.signing_public_key, base64_encode(signing.public_key));
  set(config.signing_private_key, base64_encode(signing.secret_key));
  set(config.uuid, uuid);
  return changed;
}

}  // namespace tessery::rustdesk
