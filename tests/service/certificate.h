#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <utility>

namespace test_service {

// A self-signed certificate, valid for 127.0.0.1, ::1 and localhost for a week; it is its own trust anchor.
// Owns the certificate and its key; the TLS server takes references of its own.
struct Certificate {
  Certificate() = default;
  Certificate(Certificate&& other) noexcept
      : cert(std::exchange(other.cert, nullptr)),
        key(std::exchange(other.key, nullptr)),
        pem(std::move(other.pem)),
        key_pem(std::move(other.key_pem)) {}
  Certificate& operator=(Certificate&&) = delete;
  Certificate(const Certificate&) = delete;
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string pem;      // the certificate, for the clients' CA file
  std::string key_pem;  // its private key
};

// Empty `pem` on failure.
Certificate make_certificate();

// The certificate and key written earlier, while they match and stay valid for at least another day (so a
// client that keeps the CA file of an earlier run of the service still trusts it); empty `pem` otherwise.
Certificate read_certificate(const std::string& pem, const std::string& key_pem);

}  // namespace test_service
