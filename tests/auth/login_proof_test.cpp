#include "auth/login_proof.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

namespace tessery::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A proof holds for its user, under the password it was issued with, until it expires; any other
// user, password, time or changed byte makes it worthless, and so does another server's key.
TEST(LoginProof, ProvesOnlyTheLoginItWasIssuedFor) {
  test::TempDir dir;
  auto proof = LoginProof::open(dir.path());
  ASSERT_TRUE(proof) << proof.error().message();
  auto now = Clock::now();
  auto token = proof->issue("user-1", 42, now);

  test::TempDir other_dir;
  auto other = LoginProof::open(other_dir.path());
  ASSERT_TRUE(other);
  std::string tampered = token;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string later = std::to_string(std::stoll(token.substr(0, token.find('.'))) + 1) +
                      token.substr(token.find('.'));
  struct Case {
    const char* what;
    bool valid;
  };
  for (auto [what, valid] : {
           Case{"as issued", proof->verify(token, "user-1", 42, now + 1h)},
           Case{"another user", proof->verify(token, "user-2", 42, now)},
           Case{"a changed password", proof->verify(token, "user-1", 43, now)},
           Case{"expired", proof->verify(token, "user-1", 42, now + LoginProof::kLifetime + 1s)},
           Case{"as issued", proof->verify(token, "user-1", 42, now - std::chrono::days{2})},
           Case{"from too far ahead",
                proof->verify(token, "user-1", 42, now - std::chrono::days{2 * 365})},
           Case{"a changed byte", proof->verify(tampered, "user-1", 42, now)},
           Case{"a later expiry", proof->verify(later, "user-1", 42, now)},
           Case{"another key", other->verify(token, "user-1", 42, now)},
           Case{"empty", proof->verify("", "user-1", 42, now)},
           Case{"no dot", proof->verify("12345", "user-1", 42, now)},
       })
    EXPECT_EQ(valid, std::string_view{what} == "as issued") << what;
}

// What else may be found where the key belongs: a FIFO or a directory is left alone and start-up
// goes on with a key for this run (a FIFO opened for reading would wait for a writer for ever);
// a file of another size is replaced by a key.
TEST(LoginProof, TakesOnlyARegularFileOfTheKeysSizeForItsKey) {
  auto now = Clock::now();
  for (std::size_t size : {0, 16, 31, 33, 100}) {
    test::TempDir dir;
    auto path = dir.path() / "login-proof.key";
    std::ofstream{path} << std::string(size, 'k');
    auto proof = LoginProof::open(dir.path());
    ASSERT_TRUE(proof) << size << " bytes: " << proof.error().message();
    EXPECT_EQ(std::filesystem::file_size(path), 32u) << size << " bytes";
    auto again = LoginProof::open(dir.path());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->verify(proof->issue("user-1", 1, now), "user-1", 1, now))
        << size << " bytes: the key written is the key used";
  }
  for (bool fifo : {true, false}) {
    test::TempDir dir;
    auto path = dir.path() / "login-proof.key";
    ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
    auto proof = LoginProof::open(dir.path());
    ASSERT_TRUE(proof) << proof.error().message();
    EXPECT_TRUE(proof->verify(proof->issue("user-1", 1, now), "user-1", 1, now));
    auto status = std::filesystem::symlink_status(path).type();
    EXPECT_EQ(status,
              fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory);
  }
}

// The key outlives a restart (a browser's proof still counts) and only its owner reads it.
TEST(LoginProof, KeepsItsKeyAcrossRestartsReadableByItsOwnerOnly) {
  test::TempDir dir;
  auto now = Clock::now();
  std::string token;
  {
    auto first = LoginProof::open(dir.path());
    ASSERT_TRUE(first);
    token = first->issue("user-1", 7, now);
  }
  auto again = LoginProof::open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->verify(token, "user-1", 7, now));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "login-proof.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(info.st_size, 32);
}

TEST(LoginProof, TheCookieIsForLoginsOnlyAndHiddenFromScripts) {
  auto cookie = LoginProof::cookie("123.abc");
  EXPECT_TRUE(cookie.starts_with("tessery_login_proof=123.abc;")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/api/auth/login"), std::string::npos);
}

}  // namespace
}  // namespace tessery::auth
