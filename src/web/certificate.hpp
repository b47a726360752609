#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tessery::web {

/// A certificate and its private key as PEM texts ("CERTIFICATE", PKCS#8 "PRIVATE KEY").
struct CertifiedKey {
  std::string cert_pem;
  std::string key_pem;
};

/// A fresh self-signed ECDSA P-256 certificate for "localhost", 127.0.0.1 and ::1. Blocking
/// (key generation); the error is the crypto library's text.
std::expected<CertifiedKey, std::string> generate_self_signed_cert();

/// The file of the pair that could not be put in place, and why.
struct PairWriteError {
  enum class File { certificate, key } file;
  std::string text;
};

/// Replaces the pair at `cert_path` and `key_path`. Each file is written to a temporary name and
/// synced first; when either step fails the old pair (or no pair) is left as it was, never a new
/// key beside an old certificate. The key is readable by its owner only. Blocking.
std::expected<void, PairWriteError> write_certificate_pair(const std::filesystem::path& cert_path,
                                                           const std::filesystem::path& key_path,
                                                           const CertifiedKey& pair);

/// Writes "server.crt" and "server.key" into `dir` (created with its parents) as
/// write_certificate_pair does. Blocking.
std::expected<void, std::string> write_certificate_files(const std::filesystem::path& dir,
                                                         const CertifiedKey& pair);

}  // namespace tessery::web
