/*
 * Makes signed introduction documents for tests from an Ed25519 key pair that depends on one seed
 * byte, so the same byte gives the same keys in each run. Signing goes through the production
 * signing_payload(), so the helpers hold no second copy of the payload format.
 */
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "contacts/zel_introduction.h"
#include "platform/base64.h"
#include "support/unix_clock.h"

// Signs introduction documents in tests the way the issuer does, with a key made from a fixed seed.
namespace introduction_signing {

struct Issuer {
  zel_introduction::PublicKey public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};

  explicit Issuer(unsigned char seed_byte) {
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  }

  std::string signature_over(std::string_view bytes) const {
    // A detached Ed25519 signature has a fixed length, so the string is sized beforehand and the
    // length output is passed as null.
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret.data());
    return platform::base64::encode(sig);
  }

  void sign(zel_introduction::ZelAuthorizedIntroduction& doc) const {
    auto payload = zel_introduction::signing_payload(doc);
    // ASSERT leaves only this function: if no payload can be built, the caller goes on with
    // signature_b64 unchanged.
    ASSERT_TRUE(payload);
    doc.signature_b64 = signature_over(*payload);
  }

  std::string public_key_b64() const {
    return platform::base64::encode(
        std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  }
};

// A document valid for an hour around the real clock, signed by `by`.
inline zel_introduction::ZelAuthorizedIntroduction current_introduction(const std::string& seat, const std::string& id,
                                                                       const Issuer& by) {
  const auto now = test_support::unix_seconds();
  zel_introduction::ZelAuthorizedIntroduction doc;
  doc.introduction.schema = "secure-tollvane-introduction-v1";
  doc.introduction.introduction_id = id;
  doc.introduction.from_seat_id = seat;
  doc.introduction.purpose = "establish-contact";
  doc.introduction.issued_at_unix = now - 60;
  doc.introduction.expires_at_unix = now + 3600;
  doc.introduction.nonce = "n-93a7f0";
  doc.zel_issuer_id = "tollvane-issuer";
  // The last field set before signing: a change to any signed field after that would break the
  // signature.
  doc.seat_entitlement_id = "entitlement-" + seat;
  by.sign(doc);
  return doc;
}

// The document as compact JSON: the signed members followed by the signature.
inline std::string document_text(const zel_introduction::ZelAuthorizedIntroduction& doc) {
  std::string out = *zel_introduction::signing_payload(doc);
  // Drops the payload's closing brace so that the signature can follow as one more member. It is
  // inserted without escaping, so it must hold no quotes or backslashes; base64 text has none.
  out.pop_back();
  return out + ",\"signature_b64\":\"" + doc.signature_b64 + "\"}";
}

}  // namespace introduction_signing
