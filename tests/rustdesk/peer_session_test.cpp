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
  // Sealed when written: the Hash is the first sealed payload, counter 1.
  ASSERT_TRUE(answers->front().seal);
  auto opened = client_side.open(session.seal(answers->front().body));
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
  auto hash = parse_peer_message(answers->front().body).value();
  EXPECT_EQ(hash.union_case(), PeerMessage::kHash);

  PeerMessage empty_key;
  empty_key.mutable_public_key();
  ASSERT_TRUE(session.handle_frame(encoded(empty_key)));
}

// A key of the wrong shape ends the session instead of leaving it plain: the peer would go on
// believing it is sealed.
TEST_F(PeerSessionTest, MalformedPublicKeyEndsTheSession) {
  struct Case {
    const char* name;
    std::size_t asymmetric;
    std::size_t symmetric;
  };
  for (auto [name, asymmetric, symmetric] :
       {Case{"1-byte key", 1, 48}, Case{"33-byte key", 33, 48}, Case{"47-byte box", 32, 47},
        Case{"49-byte box", 32, 49}, Case{"key without box", 32, 0},
        Case{"box without key", 0, 48}}) {
    PeerSession fresh{"123456789", "secret12", signing};
    PeerMessage hello;
    hello.mutable_public_key()->set_asymmetric_value(std::string(asymmetric, '\x01'));
    hello.mutable_public_key()->set_symmetric_value(std::string(symmetric, '\x02'));
    auto answers = fresh.handle_frame(encoded(hello));
    EXPECT_FALSE(answers) << name;
    EXPECT_FALSE(fresh.keyed()) << name;
  }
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
  EXPECT_FALSE(answers->front().seal);  // the identity goes out plain, keyed or not
  EXPECT_EQ(parse_peer_message(answers->front().body).value().union_case(), PeerMessage::kSignedId);

  EXPECT_FALSE(session.handle_frame(Bytes{0x1A, 0x05}));
  auto empty = session.handle_frame({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

Bytes sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), joined.data(), joined.size());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(PeerSessionTest, OnlyTheWholeProofOverThisChallengeLogsIn) {
  auto inner = sha256(text("secret12"), text("123456789"));
  auto proof = sha256(inner, text(session.challenge()));
  EXPECT_TRUE(session.verify_password(proof));
  EXPECT_FALSE(session.verify_password(inner));  // replayable from any session
  EXPECT_FALSE(session.verify_password(sha256(inner, Bytes{})));
  EXPECT_FALSE(session.verify_password(Bytes(proof.begin(), proof.end() - 1)));
  EXPECT_FALSE(session.verify_password({}));

  // Another connection has another challenge.
  PeerSession other{"123456789", "secret12", signing};
  EXPECT_NE(other.challenge(), session.challenge());
  EXPECT_FALSE(other.verify_password(proof));

  PeerSession no_password{"123456789", "", signing};
  EXPECT_FALSE(no_password.verify_password(
      sha256(sha256(Bytes{}, text("123456789")), text(no_password.challenge()))));
}

TEST_F(PeerSessionTest, LoginAttemptsWaitForTheConnectionAndInputWaitsForLogin) {
  PeerMessage key;
  key.mutable_key_event()->set_unicode('a');
  key.mutable_key_event()->set_press(true);
  PeerMessage option;
  option.mutable_misc()->mutable_option()->set_option_1(2);
  PeerMessage login;
  login.mutable_login_request()->set_password("x");
  login.mutable_login_request()->set_text_4("555");
  for (const auto* m : {&key, &option}) ASSERT_TRUE(session.handle_frame(encoded(*m)));
  EXPECT_TRUE(session.take_actions().empty());  // input and options before login do nothing

  ASSERT_TRUE(session.handle_frame(encoded(login)));
  auto actions = session.take_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<LoginAttempt>(actions[0]).password, "x");
  EXPECT_EQ(session.peer_id(), "555");

  LoginContext context;
  context.capable = {false, true, true, false};
  context.width = 1280;
  context.height = 720;
  auto answer = session.login_success_frame(context);
  ASSERT_TRUE(answer);
  EXPECT_EQ(session.state(), ConnectionState::active);
  EXPECT_EQ(session.codec(), PeerCodec::h265);
  auto info = parse_peer_message(*answer).value().login_response().peer_info();
  EXPECT_EQ(info.displays(0).width(), 1280);
  EXPECT_FALSE(info.encoding().h264());
  EXPECT_TRUE(info.encoding().h265());

  key.mutable_key_event()->add_modifiers(pb::ControlKey::CapsLock);
  option.mutable_misc()->mutable_option()->mutable_codec_preference()->set_prefer(
      pb::CodecPreference::VP9);
  for (const auto* m : {&key, &option}) ASSERT_TRUE(session.handle_frame(encoded(*m)));
  actions = session.take_actions();
  ASSERT_EQ(actions.size(), 2u);
  // CapsLock newly held: it is tapped before the key itself.
  EXPECT_EQ(std::get<KeyInput>(actions[0]).events.size(), 4u);
  auto change = std::get<OptionsChange>(actions[1]);
  EXPECT_EQ(change.image_quality, 2);
  EXPECT_EQ(change.preferred_codec, PeerCodec::vp9);

  // Mouse positions are scaled by the size announced at login.
  PeerMessage move;
  move.mutable_mouse_event()->set_x(640);
  move.mutable_mouse_event()->set_y(360);
  session.set_mouse_interval({});
  ASSERT_TRUE(session.handle_frame(encoded(move)));
  actions = session.take_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<MouseInput>(actions[0]).events[0].x, 16383);

  session.set_state(ConnectionState::closed);
  ASSERT_TRUE(session.handle_frame(encoded(login)));
  EXPECT_TRUE(session.take_actions().empty());  // a closed session takes no login
  EXPECT_FALSE(session.login_success_frame(context));
}

TEST_F(PeerSessionTest, LatencyProbeOnlyAfterLoginAndOneAtATime) {
  EXPECT_FALSE(session.probe_frame().value());
  session.set_state(ConnectionState::active);
  auto probe = session.probe_frame().value();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(session.probe_frame().value());  // the first is still outstanding
  auto sent = parse_peer_message(*probe).value();
  ASSERT_TRUE(session.handle_frame(encoded(sent)));  // its echo
  EXPECT_TRUE(session.probe_frame().value());

  PeerMessage client_probe;
  client_probe.mutable_delay_probe()->set_stamp(77);
  client_probe.mutable_delay_probe()->set_flag(true);
  auto answers = session.handle_frame(encoded(client_probe));
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 1u);
  auto echo = parse_peer_message(answers->front().body).value().delay_probe();
  EXPECT_EQ(echo.stamp(), 77);
  EXPECT_FALSE(echo.flag());
}

}  // namespace
}  // namespace tessery::rustdesk
