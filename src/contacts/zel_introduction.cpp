/*
 * Reads a signed introduction, rebuilds the bytes its signature covers and verifies them with the
 * issuer's key. Verification goes from field checks through the key and the signature's encoding
 * to the signature itself, and ends at the first failure. The payload is composed from the parsed
 * values through the writers of secure_introduction, so both sides of the signature depend on that
 * module's output. The outermost check adds the binding to one expected seat.
 */
#include "contacts/zel_introduction.h"

#include <sodium.h>

#include "core/unicode.h"
#include "platform/base64.h"

namespace zel_introduction {

namespace {

using Kind = ZelIntroductionError::Kind;

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// These names end up in the text other modules show or compare, so renaming one changes their
// messages.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Introduction: return "Introduction";
    case Kind::EmptyZelIssuerId: return "EmptyZelIssuerId";
    case Kind::EmptySeatEntitlementId: return "EmptySeatEntitlementId";
    case Kind::EmptySignature: return "EmptySignature";
    case Kind::SeatBindingMismatch: return "SeatBindingMismatch";
    case Kind::InvalidPublicKey: return "InvalidPublicKey";
    case Kind::InvalidSignatureEncoding: return "InvalidSignatureEncoding";
    case Kind::InvalidSignatureLength: return "InvalidSignatureLength";
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::Serialization: return "Serialization";
  }
  return "Unknown";
}

// The static local makes the initialisation run once, on first use, even when several threads
// arrive together.
bool sodium_ready() {
  // Picks the fastest implementations; verification needs no random source, so a failure changes nothing.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string text(const ZelIntroductionError& error) {
  std::string out(kind_name(error.kind));
  // A body check carries a second name inside the brackets; the other kinds ignore the
  // `introduction` member, which merely holds a filler value.
  if (error.kind == Kind::Introduction) {
    out += '(';
    out += secure_introduction::name(error.introduction);
    out += ')';
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const ZelIntroductionError& error) { return out << text(error); }

platform::Result<ZelAuthorizedIntroduction> read(std::string_view document) {
  // Success means only that the fields were present and of the right type; nothing has been
  // verified at this point.
  return json::read<ZelAuthorizedIntroduction>(document);
}

// The signature field is left out, since a signature cannot cover itself. The fixed key literals
// here and the nested body must match the issuer's form byte for byte, including the absence of
// spaces.
std::optional<std::string> signing_payload(const ZelAuthorizedIntroduction& introduction) {
  std::string out = "{\"introduction\":";
  // write_compact may have appended part of the body before failing; returning nothing drops that
  // partial text.
  if (!secure_introduction::write_compact(introduction.introduction, out)) return std::nullopt;
  out += ",\"zel_issuer_id\":";
  if (!secure_introduction::write_json_string(introduction.zel_issuer_id, out)) return std::nullopt;
  out += ",\"seat_entitlement_id\":";
  if (!secure_introduction::write_json_string(introduction.seat_entitlement_id, out)) return std::nullopt;
  out += '}';
  return out;
}

std::optional<ZelIntroductionError> verify_zel_introduction(const ZelAuthorizedIntroduction& introduction,
                                                            std::uint64_t now, const PublicKey& issuer_key) {
  // The body goes first, so an expired introduction is reported as expired even when its signature
  // is bad as well.
  if (auto body = secure_introduction::check(introduction.introduction, now)) return ZelIntroductionError::body(*body);
  if (blank(introduction.zel_issuer_id)) return ZelIntroductionError::of(Kind::EmptyZelIssuerId);
  if (blank(introduction.seat_entitlement_id)) return ZelIntroductionError::of(Kind::EmptySeatEntitlementId);
  if (blank(introduction.signature_b64)) return ZelIntroductionError::of(Kind::EmptySignature);

  (void)sodium_ready();
  // libsodium accepts only canonical points of the prime-order subgroup; a small-order key would let anyone
  // sign, so it is refused here rather than at the signature.
  if (crypto_core_ed25519_is_valid_point(issuer_key.data()) != 1) return ZelIntroductionError::of(Kind::InvalidPublicKey);

  // The strict decoder: canonical padding, no white space, no stray bits; the text is not trimmed.
  auto signature = platform::base64::decode(introduction.signature_b64);
  if (!signature) return ZelIntroductionError::of(Kind::InvalidSignatureEncoding);
  // The verify call below takes a bare pointer and reads crypto_sign_BYTES (64) bytes from it, so
  // a shorter signature has to be refused before that call.
  if (signature->size() != crypto_sign_BYTES) return ZelIntroductionError::of(Kind::InvalidSignatureLength);

  auto payload = signing_payload(introduction);
  // Reached when one of the signed texts is not UTF-8, which the emptiness checks above do not
  // notice.
  if (!payload) return ZelIntroductionError::of(Kind::Serialization);

  // libsodium returns 0 for a valid signature, so any other result is a failure.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                                  issuer_key.data()) != 0)
    return ZelIntroductionError::of(Kind::InvalidSignature);
  return std::nullopt;
}

std::optional<ZelIntroductionError> verify_zel_authorized_introduction(const ZelAuthorizedIntroduction& introduction,
                                                                       std::string_view expected_seat,
                                                                       std::uint64_t now,
                                                                       const PublicKey& issuer_key) {
  if (auto failure = verify_zel_introduction(introduction, now, issuer_key)) return failure;
  // Coming after the signature, a mismatch here means that an authentic introduction names a
  // different seat.
  if (introduction.introduction.from_seat_id != expected_seat) return ZelIntroductionError::of(Kind::SeatBindingMismatch);
  return std::nullopt;
}

}  // namespace zel_introduction
