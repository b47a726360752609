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

/// Writes "server.crt" and "server.key" into `dir` (created with its parents). Each file is
/// written to a temporary name, synced and renamed, so a crash never leaves a torn pair; the key
/// is readable by its owner only. Blocking.
std::expected<void, std::string> write_certificate_files(const std::filesystem::path& dir,
                                                         const CertifiedKey& pair);

}  // namespace tessery::web
