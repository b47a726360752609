#include "rustdesk/identity.hpp"

#include <gtest/gtest.h>

namespace tessery::rustdesk {
namespace {

TEST(Base64, AcceptsOnlyCanonicalPaddedText) {
  std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0x01};
  EXPECT_EQ(base64_encode(bytes), "+/8B");
  EXPECT_EQ(base64_decode("+/8B"), bytes);
  EXPECT_EQ(base64_decode("AQ=="), std::vector<std::uint8_t>{1});
  for (const char* bad : {"AQ", "AQ=", "AR==", "A Q==", "-_8B", "AQ==AQ=="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(StoredKeys, SigningPairIsLoadedOnlyWhenBothHalvesAreValid) {
  auto pair = SigningKeyPair::generate();
  config::RustDeskConfig c;
  c.signing_public_key = base64_encode(pair.public_key);
  c.signing_private_key = base64_encode(pair.secret_key);
  auto loaded = stored_signing_keypair(c);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->secret_key, pair.secret_key);

  auto short_secret = c;
  short_secret.signing_private_key = base64_encode(std::span(pair.secret_key).first(32));
  EXPECT_EQ(stored_signing_keypair(short_secret).error(), StoredKey::invalid);
  auto one_half = c;
  one_half.signing_public_key.reset();
  EXPECT_EQ(stored_signing_keypair(one_half).error(), StoredKey::absent);

  auto box = BoxKeyPair::generate();
  c.public_key = base64_encode(box.public_key);
  EXPECT_FALSE(stored_box_keypair(c));  // the secret half is missing
  c.private_key = base64_encode(box.secret_key);
  ASSERT_TRUE(stored_box_keypair(c));
  EXPECT_EQ(stored_box_keypair(c)->secret_key, box.secret_key);
}

TEST(StoredKeys, SyncWritesWhatDiffersOnly) {
  auto box = BoxKeyPair::generate();
  auto signing = SigningKeyPair::generate();
  config::RustDeskConfig c;
  EXPECT_TRUE(sync_rustdesk_keys(c, box, signing, "u"));
  EXPECT_EQ(c.private_key->size(), 44u);
  EXPECT_EQ(c.signing_private_key->size(), 88u);
  EXPECT_FALSE(sync_rustdesk_keys(c, box, signing, "u"));
  EXPECT_EQ(stored_signing_keypair(c)->public_key, signing.public_key);
}

TEST(Uuid, AcceptedFormsAndGeneratedOnes) {
  const char* accepted[] = {
      "0123456789abcdef0123456789ABCDEF", "01234567-89ab-cdef-0123-456789ABCDEF",
      "{01234567-89ab-cdef-0123-456789abcdef}", "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"};
  for (const char* text : accepted) {
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ((*parsed)[0], 0x01);
    EXPECT_EQ((*parsed)[15], 0xEF) << text;
  }
  const char* refused[] = {"",
                           "0123456789abcdef0123456789abcdeg",
                           "01234567-89ab-cdef-0123-456789abcde",
                           "0123456789-ab-cdef-0123-456789abcde",
                           "[01234567-89ab-cdef-0123-456789abcdef]",
                           "urn:uuix:01234567-89ab-cdef-0123-456789abcdef"};
  for (const char* text : refused) EXPECT_FALSE(parse_uuid(text)) << text;

  auto u = random_uuid_v4();
  auto text = format_uuid(u);
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(parse_uuid(text), u);
}

}  // namespace
}  // namespace tessery::rustdesk
