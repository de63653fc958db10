/*
 * Provides the TLS identity of the test service, freshly made or taken from the PEM text of an
 * earlier run. Both public functions fill a Certificate step by step and set its pem only after
 * the checks, so an empty pem tells the caller that some step failed, even if cert or key is
 * already set; the destructor frees those. New certificates are their own issuer, so the
 * extensions and the signature refer to the certificate itself.
 */
#include "certificate.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace test_service {

namespace {

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject. The value "hash" is computed from its
  // public key, so the key must be set before the extensions are added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

template <class Write>
bool to_pem(Write write, std::string& out) {
  BIO* bio = BIO_new(BIO_s_mem());
  bool ok = bio != nullptr && write(bio) == 1;
  char* data = nullptr;
  long len = ok ? BIO_get_mem_data(bio, &data) : 0;
  if (ok) out.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return ok;
}

}  // namespace

Certificate make_certificate() {
  Certificate out;
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  if (out.key == nullptr || out.cert == nullptr) return out;
  X509* c = out.cert;
  // Version numbers start at zero: 2 means X.509 v3, the one that may carry extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // ASN.1 integers are signed. With the top bit clear (F3 becomes 73) the serial fits 16 bytes;
  // otherwise a leading zero byte would make it 17.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, out.key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Secure Tollvane test service"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  bool ok = add_extension(c, NID_basic_constraints, "critical,CA:TRUE") &&
            add_extension(c, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
            add_extension(c, NID_ext_key_usage, "serverAuth") &&
            add_extension(c, NID_subject_key_identifier, "hash") &&
            add_extension(c, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  if (!ok || X509_sign(c, out.key, EVP_sha256()) == 0) return out;
  std::string pem, key_pem;
  if (!to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, c); }, pem) ||
      !to_pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, out.key, nullptr, nullptr, 0, nullptr, nullptr); },
              key_pem))
    return out;
  out.pem = std::move(pem);
  out.key_pem = std::move(key_pem);
  return out;
}

Certificate read_certificate(const std::string& pem, const std::string& key_pem) {
  Certificate out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  out.cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  out.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (out.cert == nullptr || out.key == nullptr || X509_check_private_key(out.cert, out.key) != 1) return out;
  time_t tomorrow = time(nullptr) + 24 * 3600;
  // X509_cmp_time gives -1 for a time at or before the limit and 0 for an error, so both are
  // refused here.
  if (X509_cmp_time(X509_get0_notAfter(out.cert), &tomorrow) <= 0) return out;
  out.pem = pem;
  out.key_pem = key_pem;
  return out;
}

}  // namespace test_service
