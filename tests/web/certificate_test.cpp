#include "web/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace tessery::web {
namespace {

namespace fs = std::filesystem;

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free};
  return X509Ptr{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
}

std::string serial_hex(X509* cert) {
  auto* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out{hex};
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

TEST(Certificate, SelfSignedP256WithTheThreeNames) {
  auto a = generate_self_signed_cert();
  auto b = generate_self_signed_cert();
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
  EXPECT_TRUE(a->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));  // PKCS#8, not SEC1

  auto cert = parse(a->cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  EXPECT_EQ(serial->length, 20);
  EXPECT_LT(serial->data[0], 0x80);
  EXPECT_NE(serial_hex(cert.get()), serial_hex(parse(b->cert_pem).get()));

  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 0);
}

TEST(Certificate, FilesAreReplacedWholeAndTheKeyIsPrivate) {
  auto dir = fs::temp_directory_path() / ("tessery-cert-" + std::to_string(::getpid())) / "certs";
  fs::remove_all(dir.parent_path());
  fs::create_directories(dir);
  // A key file left world-readable by someone else must not stay so.
  std::ofstream(dir / "server.key") << "old";
  fs::permissions(dir / "server.key", fs::perms(0644));
  std::ofstream(dir / "server.key.tmp") << "stale temporary";
  fs::permissions(dir / "server.key.tmp", fs::perms(0644));

  auto pair = generate_self_signed_cert();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(write_certificate_files(dir, *pair));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream key(dir / "server.key"), cert(dir / "server.crt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), pair->key_pem);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cert), {}), pair->cert_pem);
  EXPECT_FALSE(fs::exists(dir / "server.key.tmp"));
  EXPECT_FALSE(fs::exists(dir / "server.crt.tmp"));

  // A folder that cannot be created is an error, not a crash.
  std::ofstream(dir.parent_path() / "file") << "x";
  EXPECT_FALSE(write_certificate_files(dir.parent_path() / "file" / "certs", *pair));
  fs::remove_all(dir.parent_path());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The immutable attribute makes a rename onto the file fail even for root.
bool set_immutable(const fs::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(Certificate, APairThatCannotBeCompletedLeavesTheOldPairWhole) {
  auto dir = fs::temp_directory_path() / ("tessery-pair-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto cert = dir / "custom.crt", key = dir / "custom.key";
  auto old_pair = generate_self_signed_cert(), new_pair = generate_self_signed_cert();
  ASSERT_TRUE(old_pair && new_pair);
  ASSERT_TRUE(write_certificate_pair(cert, key, *old_pair));

  // The key's rename succeeds, the certificate's fails: the old key must come back.
  if (!set_immutable(cert, true)) GTEST_SKIP() << "no immutable attribute on this file system";
  auto written = write_certificate_pair(cert, key, *new_pair);
  set_immutable(cert, false);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().file, PairWriteError::File::certificate);
  EXPECT_NE(written.error().text.find("custom.crt"), std::string::npos) << written.error().text;
  EXPECT_EQ(read_text(cert), old_pair->cert_pem);
  EXPECT_EQ(read_text(key), old_pair->key_pem);

  // With no pair before, a failed write leaves none rather than a lone key.
  fs::remove(cert);
  fs::remove(key);
  fs::create_directories(cert / "in-the-way");
  EXPECT_FALSE(write_certificate_pair(cert, key, *new_pair));
  EXPECT_FALSE(fs::exists(key));

  fs::remove_all(cert);
  ASSERT_TRUE(write_certificate_pair(cert, key, *new_pair));
  EXPECT_EQ(read_text(cert), new_pair->cert_pem);
  EXPECT_EQ(read_text(key), new_pair->key_pem);
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_TRUE(entry.path() == cert || entry.path() == key) << entry.path();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessery::web
