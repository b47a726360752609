/*
 * Checks password hashing, the UTC time stamp and the store that keeps a single user in the
 * database. The Password tests compare hash_password() and verify_password() with libargon2
 * itself. UserStoreTest opens a new database for each test, and its verify() helper runs every
 * check twice, with and without a separate pool for hashing, and expects equal answers. Rows that
 * the store's own functions would refuse to write are inserted with plain SQL.
 */
#include "auth/user_store.hpp"

#include "auth/password.hpp"
#include "support/async.hpp"
#include "support/database.hpp"
#include "support/regex.hpp"
#include "support/temp_dir.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tessery::auth {
namespace {

using test::run_async;

// Makes a hash with parameters that hash_password() does not use: 3 passes, 4096 KiB, 2 lanes, a
// 16-byte salt and a 24-byte result. The raw output is null because only the encoded string is
// wanted.
std::string foreign_hash(std::string_view password, argon2_type type, std::uint32_t version) {
  const char salt[] = "saltsaltsaltsalt";
  char encoded[256];
  int rc = argon2_hash(3, 4096, 2, password.data(), password.size(), salt, 16, nullptr, 24, encoded,
                       sizeof encoded, type, version);
  // An EXPECT because an ASSERT can only be used in a function that returns void.
  EXPECT_EQ(rc, ARGON2_OK);
  return encoded;
}

TEST(Password, HashIsAnArgon2idPhcStringWithTheFixedParameters) {
  auto a = hash_password("pässwörd");
  auto b = hash_password("pässwörd");
  ASSERT_TRUE(a && b);
  // In base64 without padding, 22 characters hold the 16-byte salt and 43 hold the 32-byte hash.
  EXPECT_TRUE(std::regex_match(
      *a, std::regex{R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})"}))
      << *a;
  EXPECT_NE(*a, *b);  // a fresh salt each time
  std::string_view password = "pässwörd";
  EXPECT_EQ(argon2id_verify(a->c_str(), password.data(), password.size()),
            ARGON2_OK);  // libargon2 reads it
  // The result is a bool or an error, so comparing it with true or false also fails on an error.
  EXPECT_EQ(verify_password(*a, "pässwörd"), true);
  EXPECT_EQ(verify_password(*a, "passwörd"), false);
}

TEST(Password, VerifiesOtherArgon2ParametersAndRefusesWhatIsNotAPhcString) {
  // Version 1.0 of Argon2 is 0x10, written as v=16 in the string; 1.3 is 0x13, written as v=19.
  auto i16 = foreign_hash("secret", Argon2_i, ARGON2_VERSION_10);
  ASSERT_TRUE(i16.starts_with("$argon2i$v=16$m=4096,t=3,p=2$")) << i16;
  EXPECT_EQ(verify_password(i16, "secret"), true);
  EXPECT_EQ(verify_password(i16, "secreT"), false);
  EXPECT_EQ(verify_password(foreign_hash("secret", Argon2_d, ARGON2_VERSION_13), "secret"), true);

  // Without a version the string means 19.
  auto id19 = foreign_hash("secret", Argon2_id, ARGON2_VERSION_13);
  auto unversioned = std::regex_replace(id19, std::regex{R"(\$v=19)"}, "");
  EXPECT_EQ(verify_password(unversioned, "secret"), true);

  // These have the form of a PHC string but name another algorithm, an unknown version or no
  // memory cost. They count as a password that does not match, not as an error.
  for (auto unusable : {"$pbkdf2-sha256$i=1000$c2FsdA$aGFzaA",
                        "$argon2id$v=18$m=4096,t=3,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
                        "$argon2id$v=19$t=3,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo"})
    EXPECT_EQ(verify_password(unusable, "secret"), false) << unusable;

  // Text that is no PHC string at all is an internal error, so a damaged row is not mistaken for a
  // wrong password.
  auto plain = verify_password("secret", "secret");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), AppError::Kind::internal);
  EXPECT_TRUE(plain.error().message().starts_with("Internal error: Invalid password hash: "));
}

class UserStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    auto p = test::open_test_database(dir_.path());
    // A fatal failure in SetUp makes gtest skip the test body, so pool() is not called on an empty
    // optional.
    ASSERT_TRUE(p);
    pool_.emplace(*p);
  }
  db::DbPool& pool() { return *pool_; }
  // Checked on the database worker and on a pool of its own: both give the same answer.
  std::optional<User> verify(std::string name, std::string password) {
    auto r = run_async(verify_user_password(pool(), name, password));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    auto beside = run_async(verify_user_password(pool(), name, password, &hashing_));
    EXPECT_TRUE(beside.has_value()) << (beside ? "" : beside.error().message());
    if (r && beside) {
      EXPECT_EQ(*r, *beside) << name << " " << password;
    }
    // An error also comes back as nullopt, but by then the EXPECT above has failed the test, so a
    // caller that expects no user cannot pass on it.
    return r ? *r : std::nullopt;
  }
  std::string updated_at() {
    // Reads the first row without a filter, which is enough while there is one user. A failed
    // query, no row or a NULL gives "", which the caller's pattern rejects.
    auto r = run_async(pool().fetch_optional("SELECT updated_at FROM users", {}));
    return r && *r ? (**r)[0].value_or("") : "";
  }

  // Declared before the pool so that it is destroyed after it: the directory outlives the database
  // opened in it.
  test::TempDir dir_;
  std::optional<db::DbPool> pool_;
  utils::BlockingPool hashing_{2};
};

// Tokyo is nine hours from UTC all year, so a local-time stamp cannot pass for the UTC one.
TEST(Rfc3339Now, IsUtcWhateverTheLocalZone) {
  std::optional<std::string> saved;
  // Copied, because the setenv() below may invalidate the pointer that getenv() returned.
  if (const char* tz = std::getenv("TZ")) saved = tz;
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  auto before = std::time(nullptr);
  auto stamp = rfc3339_now();
  auto after = std::time(nullptr);
  // The zone is put back before the checks, since a failing ASSERT returns at once and would leave
  // Tokyo set for later tests.
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  std::tm fields{};
  // Stops after the seconds, so the rest is "Z" or a fraction such as ".25Z".
  const char* rest = ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
  ASSERT_NE(rest, nullptr) << stamp;
  EXPECT_TRUE(std::regex_match(rest, std::regex{R"((\.\d{1,9})?Z)"})) << stamp;
  // Reads the fields as UTC. A stamp in Tokyo time would come out 32400 seconds ahead and fail the
  // upper bound.
  auto read_back = ::timegm(&fields);
  EXPECT_GE(read_back, before) << stamp;
  EXPECT_LE(read_back, after) << stamp;
}

TEST_F(UserStoreTest, CreateVerifyAndChangeTheOneUser) {
  auto none = run_async(fetch_single_user(pool()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // With no user in the table the answer is "no match", not an error.
  EXPECT_FALSE(verify("admin", "admin"));

  ASSERT_TRUE(run_async(create_user(pool(), "admin", "first-pw")));
  // Refused although the name is a new one: what counts is that some user exists.
  auto again = run_async(create_user(pool(), "other", "pw"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Bad request: A user account already exists");

  auto user = run_async(fetch_single_user(pool()));
  ASSERT_TRUE(user && *user);
  EXPECT_TRUE(std::regex_match(
      (*user)->id,
      std::regex{"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"}));
  EXPECT_EQ(verify("admin", "first-pw"), *user);
  EXPECT_FALSE(verify("Admin", "first-pw"));
  EXPECT_FALSE(verify("admin", "first-PW"));

  ASSERT_TRUE(run_async(update_password(pool(), (*user)->id, "second-pw")));
  EXPECT_FALSE(verify("admin", "first-pw"));
  EXPECT_TRUE(verify("admin", "second-pw"));
  EXPECT_TRUE(
      std::regex_match(updated_at(), std::regex{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)"}))
      << updated_at();

  ASSERT_TRUE(run_async(update_username(pool(), (*user)->id, "root")));
  // Renaming leaves the password hash as it was.
  EXPECT_TRUE(verify("root", "second-pw"));
}

TEST_F(UserStoreTest, CommandLineResetChecksTheUserItFoundEarlier) {
  auto missing = run_async(update_user_password(pool(), "nobody", "pw"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Not found: User not found");
  ASSERT_TRUE(run_async(create_user(pool(), "admin", "first-pw")));
  // Once a user exists, an id that is not theirs gives another error than an empty table does.
  auto other = run_async(update_user_password(pool(), "someone-else", "pw"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Authentication failed: Invalid session");
  auto user = *run_async(fetch_single_user(pool()));
  ASSERT_TRUE(run_async(update_user_password(pool(), user->id, "third-pw")));
  EXPECT_TRUE(verify("admin", "third-pw"));
}

TEST_F(UserStoreTest, TwoRowsAndBadHashesAreErrors) {
  ASSERT_TRUE(run_async(pool().execute_query(
      "INSERT INTO users (id, username, password_hash) VALUES ('1', 'a', 'plain'), ('2', 'b', 'x')",
      {})));
  auto two = run_async(fetch_single_user(pool()));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "Internal error: Multiple user accounts in database; this build supports only one");
  // Name and password belong to the first row, yet the count of users is checked before either is
  // looked at.
  auto verified = run_async(verify_user_password(pool(), "a", "plain"));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), two.error().message());

  ASSERT_TRUE(run_async(pool().execute_query("DELETE FROM users WHERE id = '2'", {})));
  // The cast gives both list entries one type, which the loop needs to deduce its own. A bad hash
  // must be reported alike with and without the pool.
  for (auto* hashing : {static_cast<utils::BlockingPool*>(nullptr), &hashing_}) {
    auto plain = run_async(verify_user_password(pool(), "a", "plain", hashing));
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().message().starts_with("Internal error: Invalid password hash: "));
  }
  EXPECT_FALSE(verify("b", "plain"));  // a wrong name never reaches the hash
}

}  // namespace
}  // namespace tessery::auth
