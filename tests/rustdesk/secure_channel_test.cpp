#include "rustdesk/secure_channel.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

namespace tessery::rustdesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What a RustDesk client does: a session key sealed to our public key with the zero nonce.
Bytes seal_key_for(const BoxKeyPair& ours, const BoxKeyPair& theirs, const Bytes& key) {
  Bytes sealed(key.size() + crypto_box_MACBYTES);
  std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  EXPECT_EQ(crypto_box_easy(sealed.data(), key.data(), key.size(), nonce, ours.public_key.data(),
                            theirs.secret_key.data()),
            0);
  return sealed;
}

TEST(SessionKey, OpensOnlyA32ByteKeySealedToUs) {
  ASSERT_TRUE(init_crypto());
  auto ours = BoxKeyPair::generate();
  auto theirs = BoxKeyPair::generate();
  Bytes key(32, 0x5A);
  auto opened =
      open_session_key(theirs.public_key, seal_key_for(ours, theirs, key), ours.secret_key);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), opened->begin()));

  EXPECT_EQ(
      open_session_key(Bytes(33, 1), seal_key_for(ours, theirs, key), ours.secret_key).error(),
      CryptoError::invalid_key_length);
  EXPECT_EQ(open_session_key(theirs.public_key, Bytes(15, 0), ours.secret_key).error(),
            CryptoError::decryption_failed);
  for (std::size_t length : {31u, 33u})
    EXPECT_EQ(open_session_key(theirs.public_key, seal_key_for(ours, theirs, Bytes(length, 1)),
                               ours.secret_key)
                  .error(),
              CryptoError::invalid_key_length);
  auto damaged = seal_key_for(ours, theirs, key);
  damaged[20] ^= 1;
  EXPECT_EQ(open_session_key(theirs.public_key, damaged, ours.secret_key).error(),
            CryptoError::decryption_failed);
}

TEST(SecureChannelTest, CountersStartAtOneAndABadFrameConsumesNone) {
  SecureChannel sender, receiver;
  Bytes plain = {1, 2, 3};
  EXPECT_EQ(sender.seal(plain), plain);  // no key: unchanged both ways
  EXPECT_EQ(receiver.open(plain), plain);

  std::array<std::uint8_t, 32> key{};
  key[0] = 7;
  sender.set_key(key);
  receiver.set_key(key);
  auto first = sender.seal(plain);
  auto second = sender.seal(Bytes{4});
  EXPECT_EQ(first.size(), plain.size() + 16);
  EXPECT_EQ(sender.send_counter(), 2u);

  // Nonce 1 is the counter value 1 little-endian, then zeros.
  std::uint8_t nonce[24] = {1};
  Bytes out(plain.size());
  ASSERT_EQ(crypto_secretbox_open_easy(out.data(), first.data(), first.size(), nonce, key.data()),
            0);

  auto damaged = first;
  damaged.back() ^= 1;
  EXPECT_FALSE(receiver.open(damaged));
  EXPECT_FALSE(receiver.open(Bytes(10, 0)));
  EXPECT_FALSE(receiver.open(plain));
  EXPECT_EQ(receiver.recv_counter(), 0u);
  EXPECT_EQ(receiver.open(first), plain);
  EXPECT_EQ(receiver.open(second), Bytes{4});
  EXPECT_FALSE(receiver.open(first));  // a replay no longer opens
}

}  // namespace
}  // namespace tessery::rustdesk
