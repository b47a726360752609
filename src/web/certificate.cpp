#include "web/certificate.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace tessery::web {
namespace {

struct PkeyFree { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const noexcept { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const noexcept { BIO_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const noexcept { BN_free(p); } };
struct NameFree { void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); } };

std::string ssl_error(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fmt::format("{}: a cryptographic operation failed", step);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", step, text);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The generator's fixed defaults: a far-apart validity that does not depend on the clock.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";
constexpr const char* kCommonName = "self-signed cert (tss)";  // 22 characters

}  // namespace

std::expected<CertifiedKey, std::string> generate_self_signed_cert() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key{EVP_EC_gen("P-256")};
  if (!key) return std::unexpected(ssl_error("generating the key"));

  std::unique_ptr<X509, X509Free> cert{X509_new()};
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3))
    return std::unexpected(ssl_error("building the certificate"));

  // Serial: the first 20 bytes of SHA-256 over the public point, made positive with a non-zero
  // top byte, so that it always keeps its 20 bytes.
  unsigned char point[133];
  std::size_t point_len = 0;
  if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                       sizeof point, &point_len))
    return std::unexpected(ssl_error("reading the public key"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, point_len, digest);
  digest[0] = static_cast<unsigned char>((digest[0] & 0x3f) | 0x40);
  std::unique_ptr<BIGNUM, BnFree> serial{BN_bin2bn(digest, 20, nullptr)};
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return std::unexpected(ssl_error("setting the serial number"));

  std::unique_ptr<X509_NAME, NameFree> name{X509_NAME_new()};
  if (!name ||
      !X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) ||
      !X509_set_subject_name(cert.get(), name.get()) || !X509_set_issuer_name(cert.get(), name.get()))
    return std::unexpected(ssl_error("setting the names"));

  if (!ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), kNotBefore) ||
      !ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), kNotAfter))
    return std::unexpected(ssl_error("setting the validity"));
  if (!X509_set_pubkey(cert.get(), key.get())) return std::unexpected(ssl_error("setting the key"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> san{X509V3_EXT_conf_nid(
      nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1")};
  if (!san || !X509_add_ext(cert.get(), san.get(), -1))
    return std::unexpected(ssl_error("adding the subject alternative names"));

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(ssl_error("signing the certificate"));

  std::unique_ptr<BIO, BioFree> cert_bio{BIO_new(BIO_s_mem())};
  std::unique_ptr<BIO, BioFree> key_bio{BIO_new(BIO_s_mem())};
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return std::unexpected(ssl_error("writing PEM"));
  return CertifiedKey{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

namespace {

std::string os_error(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::system_category().message(errno));
}

// Writes and syncs `path` + ".tmp". A private file gets exactly `mode`, since O_CREAT's mode
// does not apply to a temporary left behind by an earlier attempt; others follow the umask.
std::expected<std::filesystem::path, std::string> write_temporary(const std::filesystem::path& path,
                                                                  const std::string& text,
                                                                  bool private_file) {
  auto temp = path;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0666);
  if (fd < 0) return std::unexpected(os_error("failed to create", temp));
  bool ok = !private_file || ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    errno = saved;
    auto message = os_error("failed to write", temp);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  return temp;
}

}  // namespace

std::expected<void, PairWriteError> write_certificate_pair(const std::filesystem::path& cert_path,
                                                           const std::filesystem::path& key_path,
                                                           const CertifiedKey& pair) {
  using File = PairWriteError::File;
  auto refused = [](File file, std::string text) {
    return std::unexpected(PairWriteError{file, std::move(text)});
  };
  // Both files are complete on disk before either name changes.
  auto key_temp = write_temporary(key_path, pair.key_pem, true);
  if (!key_temp) return refused(File::key, key_temp.error());
  auto cert_temp = write_temporary(cert_path, pair.cert_pem, false);
  if (!cert_temp) {
    ::unlink(key_temp->c_str());
    return refused(File::certificate, cert_temp.error());
  }
  auto give_up = [&](File file, std::string message) {
    ::unlink(key_temp->c_str());
    ::unlink(cert_temp->c_str());
    return refused(file, std::move(message));
  };
  // The old key stays reachable under a second name until the certificate has followed the new
  // one, so that a certificate that cannot be renamed leaves the old pair whole.
  auto old_key = key_path;
  old_key += ".old";
  ::unlink(old_key.c_str());
  bool had_key = ::link(key_path.c_str(), old_key.c_str()) == 0;
  if (!had_key && errno != ENOENT) return give_up(File::key, os_error("failed to keep", key_path));
  if (::rename(key_temp->c_str(), key_path.c_str()) != 0) {
    auto message = os_error("failed to rename into", key_path);
    ::unlink(old_key.c_str());
    return give_up(File::key, message);
  }
  if (::rename(cert_temp->c_str(), cert_path.c_str()) != 0) {
    auto message = os_error("failed to rename into", cert_path);
    if (had_key)
      ::rename(old_key.c_str(), key_path.c_str());
    else
      ::unlink(key_path.c_str());
    return give_up(File::certificate, message);
  }
  ::unlink(old_key.c_str());
  for (const auto& dir : {key_path.parent_path(), cert_path.parent_path()}) {
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

std::expected<void, std::string> write_certificate_files(const std::filesystem::path& dir,
                                                         const CertifiedKey& pair) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  auto written = write_certificate_pair(dir / "server.crt", dir / "server.key", pair);
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

}  // namespace tessery::web
