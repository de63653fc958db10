#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

namespace test_service {

// A self-signed certificate for this run, valid for 127.0.0.1, ::1 and localhost; it is its own trust anchor.
struct Certificate {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string pem;  // the certificate, for the clients' CA file
};

// Empty `pem` on failure.
Certificate make_certificate();

}  // namespace test_service
