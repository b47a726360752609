#include "rustdesk/secure_channel.hpp"

#include "rustdesk/messages.hpp"

#include <sodium.h>

namespace tessery::rustdesk {
namespace {

std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce_for(std::uint64_t counter) {
  std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

SecureChannel::~SecureChannel() { wipe(); }

void SecureChannel::wipe() {
  if (key_) sodium_memzero(key_->data(), key_->size());
  key_.reset();
}

void SecureChannel::set_key(const std::array<std::uint8_t, 32>& key) {
  wipe();
  key_ = key;
}

std::vector<std::uint8_t> SecureChannel::seal(std::span<const std::uint8_t> plain) {
  if (!key_) return {plain.begin(), plain.end()};
  auto nonce = nonce_for(++send_counter_);
  std::vector<std::uint8_t> out(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce.data(), key_->data());
  return out;
}

std::optional<std::vector<std::uint8_t>> SecureChannel::open(std::span<const std::uint8_t> bytes) {
  if (!key_) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  if (bytes.size() < crypto_secretbox_MACBYTES) return std::nullopt;
  auto nonce = nonce_for(recv_counter_ + 1);
  std::vector<std::uint8_t> out(bytes.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(out.data(), bytes.data(), bytes.size(), nonce.data(),
                                 key_->data()) != 0)
    return std::nullopt;
  ++recv_counter_;
  return out;
}

std::expected<std::array<std::uint8_t, 32>, CryptoError> open_session_key(
    std::span<const std::uint8_t> peer_public_key, std::span<const std::uint8_t> sealed_key,
    const std::array<std::uint8_t, 32>& own_secret) {
  if (peer_public_key.size() != crypto_box_PUBLICKEYBYTES)
    return std::unexpected(CryptoError::invalid_key_length);
  if (sealed_key.size() < crypto_box_MACBYTES)
    return std::unexpected(CryptoError::decryption_failed);
  std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
  std::vector<std::uint8_t> plain(sealed_key.size() - crypto_box_MACBYTES);
  if (crypto_box_open_easy(plain.data(), sealed_key.data(), sealed_key.size(), nonce.data(),
                           peer_public_key.data(), own_secret.data()) != 0)
    return std::unexpected(CryptoError::decryption_failed);
  std::expected<std::array<std::uint8_t, 32>, CryptoError> result =
      std::unexpected(CryptoError::invalid_key_length);
  if (plain.size() == 32) {
    std::array<std::uint8_t, 32> key;
    std::copy(plain.begin(), plain.end(), key.begin());
    result = key;
    sodium_memzero(key.data(), key.size());
  }
  sodium_memzero(plain.data(), plain.size());
  return result;
}

std::vector<std::uint8_t> sign_id_pk(std::string_view id,
                                     const std::array<std::uint8_t, 32>& box_public_key,
                                     const SigningKeyPair& signing) {
  pb::IdPk payload;
  payload.set_id(std::string(id));
  payload.set_pk(std::string(box_public_key.begin(), box_public_key.end()));
  auto encoded = encode_message(payload).value_or(std::vector<std::uint8_t>{});
  std::vector<std::uint8_t> signed_message(encoded.size() + crypto_sign_BYTES);
  unsigned long long len = 0;
  crypto_sign(signed_message.data(), &len, encoded.data(), encoded.size(),
              signing.secret_key.data());
  signed_message.resize(static_cast<std::size_t>(len));
  return signed_message;
}

}  // namespace tessery::rustdesk
