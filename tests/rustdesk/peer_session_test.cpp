#include "rustdesk/peer_session.hpp"

#include "rustdesk/messages.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

namespace tessery::rustdesk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encoded(const PeerMessage& m) { return encode_message(m).value(); }

class PeerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_crypto()); }
  SigningKeyPair signing = SigningKeyPair::generate();
  PeerSession session{"123456789", "secret12", signing};

  // The IdPk a client reads after checking the signature with the registered key.
  pb::IdPk verified_identity() {
    auto frame = session.signed_id_frame();
    auto message = parse_peer_message(*frame).value();
    const auto& signed_bytes = message.signed_id().id();
    Bytes opened(signed_bytes.size());
    unsigned long long len = 0;
    EXPECT_EQ(crypto_sign_open(opened.data(), &len,
                               reinterpret_cast<const std::uint8_t*>(signed_bytes.data()),
                               signed_bytes.size(), signing.public_key.data()),
              0);
    opened.resize(len);
    return parse_id_pk(opened).value();
  }
};

TEST_F(PeerSessionTest, KeyExchangeSealsTheHashChallenge) {
  auto identity = verified_identity();
  EXPECT_EQ(identity.id(), "123456789");
  ASSERT_EQ(identity.pk().size(), 32u);

  auto client = BoxKeyPair::generate();
  std::array<std::uint8_t, 32> key;
  randombytes_buf(key.data(), key.size());
  Bytes sealed(48);
  std::uint8_t zero_nonce[24] = {};
  ASSERT_EQ(crypto_box_easy(sealed.data(), key.data(), key.size(), zero_nonce,
                            reinterpret_cast<const std::uint8_t*>(identity.pk().data()),
                            client.secret_key.data()),
            0);
  PeerMessage hello;
  hello.mutable_public_key()->set_asymmetric_value(
      std::string(client.public_key.begin(), client.public_key.end()));
  hello.mutable_public_key()->set_symmetric_value(std::string(sealed.begin(), sealed.end()));

  auto answers = session.handle_frame(encoded(hello));
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_TRUE(session.keyed());
  SecureChannel client_side;
  client_side.set_key(key);
  auto opened = client_side.open(answers->front());
  ASSERT_TRUE(opened);
  auto hash = parse_peer_message(*opened).value().hash();
  EXPECT_EQ(hash.text_1(), "123456789");
  EXPECT_EQ(hash.text_2(), session.challenge());
  EXPECT_FALSE(session.challenge().empty());

  // From now on a plain frame does not open and is dropped without an answer.
  PeerMessage plain;
  plain.mutable_signed_id();
  auto dropped = session.handle_frame(encoded(plain));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
}

TEST_F(PeerSessionTest, FailedKeyExchangeFallsBackToPlainHash) {
  PeerMessage hello;
  hello.mutable_public_key()->set_asymmetric_value(std::string(32, '\x01'));
  hello.mutable_public_key()->set_symmetric_value(std::string(48, '\x02'));  // does not open
  auto answers = session.handle_frame(encoded(hello));
  ASSERT_TRUE(answers);
  EXPECT_FALSE(session.keyed());
  auto hash = parse_peer_message(answers->front()).value();
  EXPECT_EQ(hash.union_case(), PeerMessage::kHash);

  PeerMessage empty_key;
  empty_key.mutable_public_key();
  ASSERT_TRUE(session.handle_frame(encoded(empty_key)));
}

TEST_F(PeerSessionTest, PeerSignedIdIsAnsweredAndGarbageEndsTheSession) {
  PeerMessage theirs;
  pb::IdPk idpk;
  idpk.set_id("987654321");
  auto payload = encode_message(idpk).value();
  std::string signed_bytes(64, '\0');
  signed_bytes.append(payload.begin(), payload.end());
  theirs.mutable_signed_id()->set_id(signed_bytes);
  auto answers = session.handle_frame(encoded(theirs));
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ(session.peer_id(), "987654321");
  EXPECT_EQ(parse_peer_message(answers->front()).value().union_case(), PeerMessage::kSignedId);

  EXPECT_FALSE(session.handle_frame(Bytes{0x1A, 0x05}));
  auto empty = session.handle_frame({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tessery::rustdesk
