#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "contacts/secure_introduction.h"
#include "core/json.h"
#include "platform/result.h"

// The signed introduction document and its verification against the issuer's Ed25519 key. Reading and
// verifying touch no file, clock or network: callers pass the time and the key.
namespace zel_introduction {

using secure_introduction::SecureIntroduction;
using secure_introduction::SecureIntroductionError;

// An Ed25519 public key as its 32 bytes.
using PublicKey = std::array<unsigned char, 32>;

struct ZelAuthorizedIntroduction {
  SecureIntroduction introduction;
  std::string zel_issuer_id;
  std::string seat_entitlement_id;
  std::string signature_b64;

  static constexpr std::string_view json_name = "ZelAuthorizedIntroduction";
  static auto json_fields() {
    return std::tuple{json::field("introduction", &ZelAuthorizedIntroduction::introduction),
                      json::field("zel_issuer_id", &ZelAuthorizedIntroduction::zel_issuer_id),
                      json::field("seat_entitlement_id", &ZelAuthorizedIntroduction::seat_entitlement_id),
                      json::field("signature_b64", &ZelAuthorizedIntroduction::signature_b64)};
  }

  friend bool operator==(const ZelAuthorizedIntroduction&, const ZelAuthorizedIntroduction&) = default;
};

struct ZelIntroductionError {
  enum class Kind {
    Introduction,
    EmptyZelIssuerId,
    EmptySeatEntitlementId,
    EmptySignature,
    SeatBindingMismatch,
    InvalidPublicKey,
    InvalidSignatureEncoding,
    InvalidSignatureLength,
    InvalidSignature,
    Serialization,
  };

  Kind kind = Kind::Serialization;
  // The failed body check; meaningful only when kind is Introduction.
  SecureIntroductionError introduction = SecureIntroductionError::WrongSchema;

  static ZelIntroductionError body(SecureIntroductionError e) { return {Kind::Introduction, e}; }
  static ZelIntroductionError of(Kind k) { return {k, SecureIntroductionError::WrongSchema}; }

  friend bool operator==(const ZelIntroductionError& a, const ZelIntroductionError& b) {
    return a.kind == b.kind && (a.kind != Kind::Introduction || a.introduction == b.introduction);
  }
};

// The text form other modules put into their messages: the variant's name, and for a body check
// "Introduction(<name>)", e.g. "Introduction(Expired)".
std::string text(const ZelIntroductionError& error);
std::ostream& operator<<(std::ostream& out, const ZelIntroductionError& error);

// Reads a document from UTF-8 text or from a file's bytes alike: unknown keys skipped, repeated or missing
// fields refused, only white space after it. The field rules are left to verification.
platform::Result<ZelAuthorizedIntroduction> read(std::string_view document);

// The exact bytes the issuer signs: compact JSON of {"introduction", "zel_issuer_id", "seat_entitlement_id"}
// in that order, built from the values, so any equivalent form of a document verifies alike. Empty when a
// text is not UTF-8.
std::optional<std::string> signing_payload(const ZelAuthorizedIntroduction& introduction);

// Runs the checks in their order and returns the first failure; nothing on success.
[[nodiscard]] std::optional<ZelIntroductionError> verify_zel_introduction(const ZelAuthorizedIntroduction& introduction,
                                                                          std::uint64_t now,
                                                                          const PublicKey& issuer_key);

// verify_zel_introduction, then the introduced seat must be `expected_seat` byte for byte (checked last,
// after the signature).
[[nodiscard]] std::optional<ZelIntroductionError> verify_zel_authorized_introduction(
    const ZelAuthorizedIntroduction& introduction, std::string_view expected_seat, std::uint64_t now,
    const PublicKey& issuer_key);

}  // namespace zel_introduction
