#pragma once

#include "rustdesk/identity.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

/// The sealed side of a peer session: XSalsa20-Poly1305 secret boxes under the session key,
/// nonces from one counter per direction (little-endian, then 16 zero bytes), first value 1.
namespace tessery::rustdesk {

class SecureChannel {
 public:
  SecureChannel() = default;
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;
  ~SecureChannel();

  bool keyed() const noexcept { return key_.has_value(); }
  /// Replaces the key (the old one wiped first); counters carry on.
  void set_key(const std::array<std::uint8_t, 32>& key);
  /// Sealed (16 bytes longer) when keyed, else the bytes unchanged.
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain);
  /// Opened when keyed; nullopt when the bytes do not open, which consumes no counter value.
  std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> bytes);

  std::uint64_t send_counter() const noexcept { return send_counter_; }
  std::uint64_t recv_counter() const noexcept { return recv_counter_; }

 private:
  void wipe();
  std::optional<std::array<std::uint8_t, 32>> key_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t recv_counter_ = 0;
};

/// The session key the peer sealed to `own_secret` with the all-zero nonce.
std::expected<std::array<std::uint8_t, 32>, CryptoError> open_session_key(
    std::span<const std::uint8_t> peer_public_key, std::span<const std::uint8_t> sealed_key,
    const std::array<std::uint8_t, 32>& own_secret);

/// crypto_sign (signature then message) over an encoded IdPk of `id` and `box_public_key`.
std::vector<std::uint8_t> sign_id_pk(std::string_view id,
                                     const std::array<std::uint8_t, 32>& box_public_key,
                                     const SigningKeyPair& signing);

}  // namespace tessery::rustdesk
