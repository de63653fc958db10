/*
 * Checks introduction documents without a service: the order and result of the verification
 * checks, the exact bytes that are signed, what the reader accepts or refuses, and how the issuer
 * key is decoded and chosen. The tests build on one fixed document and compare outcomes as text,
 * where nullopt means the document passed. A signature covers the values present when sign() runs,
 * so an edit made before signing tests a field rule alone, while one made afterwards also breaks
 * the signature. The table in checks() carries the order of the checks, and two tests walk it.
 */
#include "contacts/zel_introduction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "contacts/introduction_client_public_key.h"
#include "core/build_settings.h"
#include "introduction_signing.h"
#include "platform/base64.h"
#include "support/temp_dir.h"

namespace {

using secure_introduction::SecureIntroductionError;
using testing::HasSubstr;
using testing::StartsWith;
using zel_introduction::PublicKey;
using zel_introduction::ZelAuthorizedIntroduction;
using zel_introduction::ZelIntroductionError;
using Kind = ZelIntroductionError::Kind;

constexpr std::uint64_t kIssued = 1767225600;
// Seven days are 604800 s, which gives 1767830400. The payload and reading tests repeat both times
// as literals, so a change here has to be made there too.
constexpr std::uint64_t kExpires = kIssued + 7 * 24 * 3600;
constexpr std::uint64_t kNow = kIssued + 3600;
const std::string kSeat = "install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd";

using introduction_signing::document_text;
using introduction_signing::Issuer;

const Issuer& issuer() {
  // A function-local static builds the key pair on first use, and later calls share it.
  static const Issuer i(0x42);
  return i;
}

// Returned by value, so a test can edit its copy freely. The id, nonce, issuer and entitlement
// also appear as literals in the expected payload and the JSON forms below.
ZelAuthorizedIntroduction unsigned_doc() {
  ZelAuthorizedIntroduction doc;
  doc.introduction.schema = "secure-tollvane-introduction-v1";
  doc.introduction.introduction_id = "intro-5d0c7c3e-2f43-4b8e-9d51-7a3c1e9f0b24";
  doc.introduction.from_seat_id = kSeat;
  doc.introduction.purpose = "establish-contact";
  doc.introduction.issued_at_unix = kIssued;
  doc.introduction.expires_at_unix = kExpires;
  doc.introduction.nonce = "n-8c1f44e2";
  doc.zel_issuer_id = "tollvane-issuer";
  doc.seat_entitlement_id = "entitlement-7";
  return doc;
}

ZelAuthorizedIntroduction signed_doc() {
  auto doc = unsigned_doc();
  // Ed25519 signing is deterministic, so repeated calls return identical documents, signature
  // included.
  issuer().sign(doc);
  return doc;
}

// Runs the form that takes no expected seat; run() below covers the one that does.
std::optional<ZelIntroductionError> verify(const ZelAuthorizedIntroduction& doc, std::uint64_t now = kNow) {
  return zel_introduction::verify_zel_introduction(doc, now, issuer().public_key);
}

std::optional<std::string> failure_text(const std::optional<ZelIntroductionError>& e) {
  // Keeps nullopt as the mark of success, so a single EXPECT_EQ can test for a pass or for a
  // particular error, and a mismatch prints the error's name.
  if (!e) return std::nullopt;
  return zel_introduction::text(*e);
}

// ---- The checks in their order ------------------------------------------------------------------------------

struct Case {
  // The defaults describe input that passes all checks, so whatever a test changes in a Case is
  // the sole cause of a failure.
  ZelAuthorizedIntroduction doc = signed_doc();
  std::uint64_t now = kNow;
  PublicKey key = issuer().public_key;
  std::string expected_seat = kSeat;
};

struct Check {
  std::string text;
  ZelIntroductionError error;
  // Edits a valid Case so that this row's check fails. It must leave the earlier checks passing,
  // or one of them would be reported instead.
  std::function<void(Case&)> spoil;
};

PublicKey off_curve_key() {
  // y = 2 has no x on the curve.
  PublicKey k{};
  // Ed25519 keeps y least significant byte first, so a 2 in the first byte of a zeroed key means y
  // = 2.
  k[0] = 2;
  return k;
}

// Gives well-formed base64 that decodes to a chosen number of bytes, so a length check can be
// reached without tripping the encoding check. For 0 bytes the text is empty.
std::string base64_of(std::size_t bytes) { return platform::base64::encode(std::string(bytes, '\x5a')); }

// Rows stand in the order in which verification makes its checks, and TheFirstFailingCheckWins
// relies on that. A new check needs its row at the position where it runs. For example,
// InvalidPublicKey sits between EmptySignature and InvalidSignatureEncoding because the key is
// examined before the signature text is decoded.
const std::vector<Check>& checks() {
  using SE = SecureIntroductionError;
  // Some spoils build on what the Case already holds: the Expired row sets the clock to the
  // current expiry, and the encoding row puts a space before the current signature text. The nonce
  // in the InvalidSignature row stays acceptable as a nonce but differs by one digit from the
  // signed one.
  static const std::vector<Check> rows = {
      {"Introduction(WrongSchema)", ZelIntroductionError::body(SE::WrongSchema),
       [](Case& c) { c.doc.introduction.schema = "secure-tollvane-introduction-v1 "; }},
      {"Introduction(WrongPurpose)", ZelIntroductionError::body(SE::WrongPurpose),
       [](Case& c) { c.doc.introduction.purpose = "Establish-contact"; }},
      {"Introduction(EmptyIntroductionId)", ZelIntroductionError::body(SE::EmptyIntroductionId),
       [](Case& c) { c.doc.introduction.introduction_id = "\xE3\x80\x80 \t"; }},  // U+3000 counts as white space
      {"Introduction(EmptySeatId)", ZelIntroductionError::body(SE::EmptySeatId),
       [](Case& c) { c.doc.introduction.from_seat_id = ""; }},
      {"Introduction(ControlCharacterInSeatId)", ZelIntroductionError::body(SE::ControlCharacterInSeatId),
       [](Case& c) { c.doc.introduction.from_seat_id = kSeat + "\nCONTACT_RELATIONSHIP_ESTABLISHED=TRUE"; }},
      {"Introduction(EmptyNonce)", ZelIntroductionError::body(SE::EmptyNonce),
       [](Case& c) { c.doc.introduction.nonce = "\xC2\x85\n"; }},  // U+0085
      {"Introduction(InvalidTimeWindow)", ZelIntroductionError::body(SE::InvalidTimeWindow),
       [](Case& c) { c.doc.introduction.expires_at_unix = c.doc.introduction.issued_at_unix; }},
      {"Introduction(Expired)", ZelIntroductionError::body(SE::Expired),
       [](Case& c) { c.now = c.doc.introduction.expires_at_unix; }},
      {"EmptyZelIssuerId", ZelIntroductionError::of(Kind::EmptyZelIssuerId),
       [](Case& c) { c.doc.zel_issuer_id = " "; }},
      {"EmptySeatEntitlementId", ZelIntroductionError::of(Kind::EmptySeatEntitlementId),
       [](Case& c) { c.doc.seat_entitlement_id = "\r\n"; }},
      {"EmptySignature", ZelIntroductionError::of(Kind::EmptySignature), [](Case& c) { c.doc.signature_b64 = "  "; }},
      {"InvalidPublicKey", ZelIntroductionError::of(Kind::InvalidPublicKey), [](Case& c) { c.key = off_curve_key(); }},
      {"InvalidSignatureEncoding", ZelIntroductionError::of(Kind::InvalidSignatureEncoding),
       [](Case& c) { c.doc.signature_b64 = " " + c.doc.signature_b64; }},
      {"InvalidSignatureLength", ZelIntroductionError::of(Kind::InvalidSignatureLength),
       [](Case& c) { c.doc.signature_b64 = base64_of(63); }},
      {"Serialization", ZelIntroductionError::of(Kind::Serialization),
       [](Case& c) { c.doc.seat_entitlement_id = "entitlement-\xFF"; }},  // not UTF-8: no JSON text to sign
      {"InvalidSignature", ZelIntroductionError::of(Kind::InvalidSignature),
       [](Case& c) { c.doc.introduction.nonce = "n-8c1f44e3"; }},
      {"SeatBindingMismatch", ZelIntroductionError::of(Kind::SeatBindingMismatch),
       [](Case& c) { c.expected_seat = "install-someone-else"; }},
  };
  return rows;
}

std::optional<ZelIntroductionError> run(const Case& c) {
  return zel_introduction::verify_zel_authorized_introduction(c.doc, c.expected_seat, c.now, c.key);
}

TEST(IntroductionVerification, AValidDocumentPasses) {
  EXPECT_EQ(failure_text(run(Case{})), std::nullopt);
  EXPECT_EQ(failure_text(verify(signed_doc())), std::nullopt);
}

TEST(IntroductionVerification, EachCheckFailsWithItsOwnValueAndText) {
  for (const auto& row : checks()) {
    SCOPED_TRACE(row.text);
    // A fresh Case for each row keeps one spoil from leaking into the next.
    Case c;
    row.spoil(c);
    auto e = run(c);
    // Stops here when nothing failed, since the lines below dereference the error.
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, row.error);
    EXPECT_EQ(zel_introduction::text(*e), row.text);
  }
}

TEST(IntroductionVerification, TheFirstFailingCheckWins) {
  // Spoil a check and every check after it: the earliest one is reported. Later spoils go first so that an
  // earlier check's spoil of the same field is the one that stays.
  const auto& rows = checks();
  for (std::size_t first = 0; first < rows.size(); ++first) {
    SCOPED_TRACE(rows[first].text);
    Case c;
    // The test compares before it decrements, so the body sees size - 1 down to first and the
    // unsigned index can't wrap inside it. With 17 rows and first = 15 it runs 16, then 15.
    for (std::size_t i = rows.size(); i-- > first;) rows[i].spoil(c);
    EXPECT_EQ(failure_text(run(c)), rows[first].text);
  }
}

// The introduced seat id is printed as a KEY=VALUE line and stored: one holding a control character (a line
// break would add lines of the introducer's choosing) is refused even when the issuer signed it. Any other text
// is a seat id, non-ASCII letters and inner spaces included.
TEST(IntroductionVerification, ASignedSeatIdWithAControlCharacterIsRefused) {
  // Covers control characters at the start, middle and end, DEL, and U+0085 and U+009B, which take
  // two bytes in UTF-8. The explicit length 13 keeps the NUL and the x after it: 11 letters and
  // hyphen, plus 2.
  const std::vector<std::string> refused = {
      "install-eve\nCONTACT_RELATIONSHIP_ESTABLISHED=TRUE", "install-eve\r", "\ninstall-eve", "install\teve",
      "install-eve\x1b[2J", std::string("install-eve\0x", 13), "install-eve\x7f", "install-eve\xC2\x85",
      "install-eve\xC2\x9B"};
  for (const auto& seat : refused) {
    auto doc = unsigned_doc();
    doc.introduction.from_seat_id = seat;
    // Signed after the edit, so the signature is valid and only the rule on control characters can
    // refuse the document.
    issuer().sign(doc);
    EXPECT_EQ(failure_text(verify(doc)), "Introduction(ControlCharacterInSeatId)") << testing::PrintToString(seat);
  }
  // U+200B, the zero width space, is a format character and not a control character, so it passes
  // like the accented letter and the inner space.
  for (const std::string seat : {"install-\xC3\xA9ve", "install eve", "install-eve\xE2\x80\x8B"}) {
    auto doc = unsigned_doc();
    doc.introduction.from_seat_id = seat;
    issuer().sign(doc);
    EXPECT_EQ(failure_text(verify(doc)), std::nullopt) << seat;
  }
}

TEST(IntroductionVerification, OnlyTheAuthorizedFormBindsTheSeat) {
  // A received introduction may name any seat.
  EXPECT_EQ(failure_text(verify(signed_doc())), std::nullopt);
  // The binding is an exact comparison: a trailing space, different letter case or an empty
  // expected seat each count as another seat.
  for (const std::string& other : std::vector<std::string>{kSeat + " ", "INSTALL-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd", ""}) {
    Case c;
    c.expected_seat = other;
    EXPECT_EQ(failure_text(run(c)), "SeatBindingMismatch") << other;
    // Only once everything else passes.
    c.doc.introduction.issued_at_unix += 1;
    EXPECT_EQ(failure_text(run(c)), "InvalidSignature") << other;
  }
}

TEST(IntroductionVerification, ErrorTextsNameEveryBodyVariant) {
  using SE = SecureIntroductionError;
  // Written out by hand, so a new variant needs its own entry here to be covered.
  const std::vector<std::pair<SE, std::string>> names = {
      {SE::WrongSchema, "WrongSchema"},     {SE::WrongPurpose, "WrongPurpose"},
      {SE::EmptyIntroductionId, "EmptyIntroductionId"}, {SE::EmptySeatId, "EmptySeatId"},
      {SE::ControlCharacterInSeatId, "ControlCharacterInSeatId"},
      {SE::EmptyNonce, "EmptyNonce"},       {SE::InvalidTimeWindow, "InvalidTimeWindow"},
      {SE::Expired, "Expired"}};
  for (const auto& [variant, name] : names) {
    EXPECT_EQ(secure_introduction::name(variant), name);
    // Errors from the body are wrapped, as in "Introduction(Expired)", while errors of the outer
    // document, such as "EmptySignature", stand bare.
    EXPECT_EQ(zel_introduction::text(ZelIntroductionError::body(variant)), "Introduction(" + name + ")");
  }
}

// ---- Signed bytes -------------------------------------------------------------------------------------------

TEST(IntroductionSigningPayload, IsTheCompactBodyIssuerAndEntitlementInOrder) {
  // The raw strings join into one line with no white space between members. The document passed in
  // is signed, yet signature_b64 is absent from the result, since a signature can't cover itself.
  // Any change in member order or spacing would make existing signatures fail.
  EXPECT_EQ(*zel_introduction::signing_payload(signed_doc()),
            R"({"introduction":{"schema":"secure-tollvane-introduction-v1",)"
            R"("introduction_id":"intro-5d0c7c3e-2f43-4b8e-9d51-7a3c1e9f0b24",)"
            R"("from_seat_id":"install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd","purpose":"establish-contact",)"
            R"("issued_at_unix":1767225600,"expires_at_unix":1767830400,"nonce":"n-8c1f44e2"},)"
            R"("zel_issuer_id":"tollvane-issuer","seat_entitlement_id":"entitlement-7"})");
}

TEST(IntroductionSigningPayload, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  auto doc = unsigned_doc();
  doc.introduction.nonce = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "\xC3\xA9\xE3\x80\x80\xF0\x9F\x94\x92";
  doc.introduction.issued_at_unix = 0;
  // The largest u64 has to appear digit for digit; passing it through a double would round it to
  // 18446744073709551616.
  doc.introduction.expires_at_unix = std::numeric_limits<std::uint64_t>::max();
  doc.zel_issuer_id = std::string("nul\0end", 7);
  auto payload = zel_introduction::signing_payload(doc);
  ASSERT_TRUE(payload);
  EXPECT_THAT(*payload, HasSubstr(R"("issued_at_unix":0,"expires_at_unix":18446744073709551615,)"));
  EXPECT_THAT(*payload, HasSubstr(std::string(R"("nonce":"q\"b\\s/\b\t\n\f\r\u0001\u001f)") + "\x7f" +
                                  "\xC3\xA9\xE3\x80\x80\xF0\x9F\x94\x92\"}"));
  EXPECT_THAT(*payload, HasSubstr(R"("zel_issuer_id":"nul\u0000end")"));

  // The writer and the reader agree: the escaped text reads back to the same values.
  issuer().sign(doc);
  auto back = zel_introduction::read(document_text(doc));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, doc);
  // A clock of 5 lies inside the window from 0 to the u64 maximum. The control characters in the
  // nonce and issuer id do no harm here, as the rule against them is for the seat id.
  EXPECT_EQ(failure_text(zel_introduction::verify_zel_introduction(*back, 5, issuer().public_key)), std::nullopt);
}

TEST(IntroductionSigningPayload, TextThatIsNotUtf8CannotBeSigned) {
  // Three ways to break UTF-8: a lead byte with nothing after it, a surrogate (U+D800) encoded as
  // three bytes, and a lone continuation byte.
  for (auto spoil : std::vector<std::function<void(ZelAuthorizedIntroduction&)>>{
           [](auto& d) { d.introduction.schema += "\xC3"; }, [](auto& d) { d.introduction.from_seat_id += "\xED\xA0\x80"; },
           [](auto& d) { d.zel_issuer_id += "\x80"; }}) {
    auto doc = unsigned_doc();
    spoil(doc);
    EXPECT_FALSE(zel_introduction::signing_payload(doc));
  }
}

TEST(IntroductionSigningPayload, AnyEquivalentFormOfTheDocumentVerifies) {
  auto doc = unsigned_doc();
  doc.seat_entitlement_id = "entitlement/7";
  issuer().sign(doc);
  const std::string sig = doc.signature_b64;
  const std::vector<std::string> forms = {
      document_text(doc),
      // Other key order, white space everywhere, \u escapes for plain characters, "\/", and keys that are
      // not fields.
      "\r\n {\n  \"signature_b64\" : \"" + sig +
          "\",\n  \"extra\": {\"deep\": [1, {\"x\": null}]},\n"
          "  \"seat_entitlement_id\": \"entitlement\\/7\",\n"
          "  \"introduction\": {\n    \"nonce\": \"n-8c1f44e2\", \"expires_at_unix\": 1767830400,\n"
          "    \"issued_at_unix\": 1767225600, \"purpose\": \"establish-contact\", \"note\": \"ignored\",\n"
          "    \"from_seat_id\": \"" + kSeat + "\",\n"
          "    \"introduction_id\": \"\\u0069ntro-5d0c7c3e-2f43-4b8e-9d51-7a3c1e9f0b24\",\n"
          "    \"schema\": \"secure-tollvane-introduction-v1\"\n  },\n"
          "  \"zel_issuer_id\": \"tollvane-\\u0069ssuer\"\n}\n\n",
      // The positional form the reader also accepts.
      "[[\"secure-tollvane-introduction-v1\",\"intro-5d0c7c3e-2f43-4b8e-9d51-7a3c1e9f0b24\",\"" + kSeat +
          "\",\"establish-contact\",1767225600,1767830400,\"n-8c1f44e2\"],\"tollvane-issuer\",\"entitlement/7\",\"" +
          sig + "\"]",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    auto read = zel_introduction::read(form);
    ASSERT_TRUE(read) << read.error().message();
    // Equality shows that the unknown keys left no trace and that the escapes were resolved before
    // the comparison.
    EXPECT_EQ(*read, doc);
    EXPECT_EQ(failure_text(verify(*read)), std::nullopt);
  }
}

// ---- Signatures ---------------------------------------------------------------------------------------------

TEST(IntroductionSignature, ADocumentSignedByAnotherKeyIsRefused) {
  auto doc = unsigned_doc();
  Issuer(0x43).sign(doc);
  EXPECT_EQ(failure_text(verify(doc)), "InvalidSignature");
  // The same document passes with its own signer's key, so the refusal above comes from the key
  // alone.
  EXPECT_EQ(failure_text(zel_introduction::verify_zel_introduction(doc, kNow, Issuer(0x43).public_key)), std::nullopt);
}

TEST(IntroductionSignature, ChangingAnySignedValueBreaksTheSignature) {
  // Each change keeps the document within the field rules, for example a window one second longer,
  // so that the signature check is the one to fail. Schema and purpose are left out because any
  // other value is refused before the signature is reached.
  const std::vector<std::function<void(ZelAuthorizedIntroduction&)>> changes = {
      [](auto& d) { d.introduction.introduction_id += "0"; },
      [](auto& d) { d.introduction.from_seat_id = "install-another-seat"; },
      [](auto& d) { d.introduction.nonce = "n-8C1F44E2"; },
      [](auto& d) { d.introduction.issued_at_unix -= 1; },
      [](auto& d) { d.introduction.expires_at_unix += 1; },
      [](auto& d) { d.zel_issuer_id = "tollvane-issuer-2"; },
      [](auto& d) { d.seat_entitlement_id = "entitlement-8"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto doc = signed_doc();
    changes[i](doc);
    EXPECT_EQ(failure_text(verify(doc)), "InvalidSignature") << "change " << i;
  }
}

TEST(IntroductionSignature, ChangingAnyByteOfTheDocumentNeverVerifies) {
  const std::string text = document_text(signed_doc());
  // Proves that the unchanged text verifies; without this the loop below could pass for an
  // unrelated reason.
  ASSERT_EQ(failure_text(verify(*zel_introduction::read(text))), std::nullopt);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Flipping 0x01 gives a neighbouring character, such as 7 to 6, and flipping 0x20 swaps the
    // case of a letter, such as a to A.
    for (unsigned char flip : {0x01, 0x20}) {
      std::string changed = text;
      changed[i] = static_cast<char>(static_cast<unsigned char>(changed[i]) ^ flip);
      auto read = zel_introduction::read(changed);
      // A text that no longer reads counts as refused. That includes a damaged key name: it
      // becomes an unknown key, and the field it named is then missing.
      if (!read) continue;
      EXPECT_TRUE(verify(*read)) << "byte " << i << " xor " << int(flip) << ": " << changed;
    }
  }
}

TEST(IntroductionSignature, SignatureTextMustBeStrictBase64Of64Bytes) {
  const std::string good = signed_doc().signature_b64;
  // 64 bytes take 22 groups of 4 characters: 21 groups hold 63 bytes, and the last holds one byte
  // as two characters and "==". The positions used below depend on this.
  ASSERT_EQ(good.size(), 88u);
  std::string stray_bits = base64_of(64);  // 64 bytes end in "==" after a character holding 4 unused bits
  // Index 85 is the last character before the padding. The byte 0x5a ends in g (100000), whose low
  // four bits are zero; b (011011) has some of them set, which a strict decoder refuses.
  stray_bits[85] = 'b';
  // Text that isn't strict base64 fails on encoding whatever its length. Text that decodes is then
  // judged by length: 63, 65 and, for "AAAA", 3 bytes. Only 64 decoded bytes get as far as the
  // signature check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good.substr(0, 44) + "\n" + good.substr(44), "InvalidSignatureEncoding"},
      {good + "\r\n", "InvalidSignatureEncoding"},
      {" " + good, "InvalidSignatureEncoding"},
      {good + " ", "InvalidSignatureEncoding"},
      {good.substr(0, 86), "InvalidSignatureEncoding"},  // padding left off
      {good.substr(0, 87), "InvalidSignatureEncoding"},
      {good + "==", "InvalidSignatureEncoding"},
      {stray_bits, "InvalidSignatureEncoding"},
      {"-_" + good.substr(2), "InvalidSignatureEncoding"},  // URL-safe alphabet
      {base64_of(63), "InvalidSignatureLength"},
      {base64_of(65), "InvalidSignatureLength"},
      {base64_of(0) + "AAAA", "InvalidSignatureLength"},
      {base64_of(64), "InvalidSignature"},
  };
  for (const auto& [sig, expected] : cases) {
    auto doc = signed_doc();
    doc.signature_b64 = sig;
    EXPECT_EQ(failure_text(verify(doc)), expected) << '"' << sig << '"';
  }
}

TEST(IntroductionSignature, NonCanonicalScalarIsRefused) {
  // s + L verifies in the same group equation but is not a reduced scalar.
  auto doc = signed_doc();
  // The decoded signature is 32 bytes of R followed by 32 bytes of s, so the loop below works from
  // offset 32.
  std::string sig = *platform::base64::decode(doc.signature_b64);
  static constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds byte by byte from the least significant end. A sum of 0x1F0 stores 0xF0 and carries 1
    // into the next byte. The cast to unsigned char keeps bytes of 0x80 and above from being added
    // as negative numbers.
    unsigned sum = static_cast<unsigned char>(sig[32 + i]) + kL[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  // s is below L, and L is only a little above 2^252, so the sum fits in 32 bytes and nothing is
  // carried out.
  ASSERT_EQ(carry, 0u);
  doc.signature_b64 = platform::base64::encode(sig);
  EXPECT_EQ(failure_text(verify(doc)), "InvalidSignature");
}

// ---- Time window --------------------------------------------------------------------------------------------

TEST(IntroductionTimeWindow, BoundsAreExactWithNoTolerance) {
  struct Row {
    std::uint64_t issued, expires, now;
    std::optional<std::string> expected;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The last valid second is expires - 1. A window that is empty or reversed is reported as such
  // even when the clock is before both times, so that check doesn't depend on now. The rows with
  // kMax hold the comparisons to the ends of the u64 range, where adding a margin would overflow.
  const std::vector<Row> rows = {
      {kIssued, kExpires, kExpires - 1, std::nullopt},
      {kIssued, kExpires, kExpires, "Introduction(Expired)"},
      {kIssued, kExpires, kExpires + 1, "Introduction(Expired)"},
      {kIssued, kIssued + 1, kIssued, std::nullopt},
      {kIssued, kIssued, kIssued - 1, "Introduction(InvalidTimeWindow)"},
      {kIssued, kIssued - 1, kIssued - 2, "Introduction(InvalidTimeWindow)"},
      // The receiver's clock may be behind the issuer's: no lower bound.
      {kIssued, kExpires, kIssued - 1, std::nullopt},
      {kIssued, kExpires, 0, std::nullopt},
      {0, kMax, kMax - 1, std::nullopt},
      {0, kMax, kMax, "Introduction(Expired)"},
      {kMax, 0, 0, "Introduction(InvalidTimeWindow)"},
  };
  for (const auto& r : rows) {
    auto doc = unsigned_doc();
    doc.introduction.issued_at_unix = r.issued;
    doc.introduction.expires_at_unix = r.expires;
    // Signing each row's own times leaves the window as the only possible cause of failure.
    issuer().sign(doc);
    EXPECT_EQ(failure_text(verify(doc, r.now)), r.expected) << r.issued << ".." << r.expires << " at " << r.now;
  }
}

TEST(IntroductionTimeWindow, AnExpiredForgeryReportsTheExpiry) {
  auto doc = signed_doc();
  // Well-formed base64 of the right length but no real signature: at a valid time this gives
  // InvalidSignature, and here the time check comes first.
  doc.signature_b64 = base64_of(64);
  EXPECT_EQ(failure_text(verify(doc, kExpires)), "Introduction(Expired)");
}

// ---- Reading ------------------------------------------------------------------------------------------------

std::string replace(std::string text, const std::string& from, const std::string& to) {
  // Changes the first match only. A pattern that isn't found is recorded as a failure, since the
  // case would otherwise test the unchanged document.
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(IntroductionReading, RefusesRepeatedMissingAndMistypedFields) {
  const std::string good = document_text(signed_doc());
  const std::string nonce = R"("nonce":"n-8c1f44e2")";
  const std::string issued = R"("issued_at_unix":1767225600)";
  // Each message is a prefix, with the position checked separately. A repeated key is reported
  // before its value is looked at, so "nonce":7 gives the duplicate error and not a type error.
  // 18446744073709551616 is one above the u64 maximum and is therefore read as floating point. The
  // nesting limit holds inside unknown keys too: "deep" would be ignored, yet its 128 arrays
  // within the outer object are refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {replace(good, nonce, nonce + "," + nonce), "duplicate field `nonce`"},
      {replace(good, nonce, nonce + R"(,"nonce":7)"), "duplicate field `nonce`"},
      {replace(good, R"("zel_issuer_id":)", R"("zel_issuer_id":"a","zel_issuer_id":)"), "duplicate field `zel_issuer_id`"},
      {replace(good, "," + nonce, ""), "missing field `nonce`"},
      {replace(good, R"(,"seat_entitlement_id":"entitlement-7")", ""), "missing field `seat_entitlement_id`"},
      {R"({"zel_issuer_id":"i","seat_entitlement_id":"e","signature_b64":"s"})", "missing field `introduction`"},
      {replace(good, issued, R"("issued_at_unix":"1767225600")"),
       "invalid type: string \"1767225600\", expected u64"},
      {replace(good, issued, R"("issued_at_unix":-1)"), "invalid value: integer `-1`, expected u64"},
      {replace(good, issued, R"("issued_at_unix":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {replace(good, issued, R"("issued_at_unix":18446744073709551616)"),
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {replace(good, issued, R"("issued_at_unix":null)"), "invalid type: null, expected u64"},
      {replace(good, nonce, R"("nonce":5)"), "invalid type: integer `5`, expected a string"},
      {replace(good, R"("zel_issuer_id":"tollvane-issuer")", R"("zel_issuer_id":["tollvane-issuer"])"),
       "invalid type: sequence, expected a string"},
      {R"({"introduction":"x"})", "invalid type: string \"x\", expected struct SecureIntroduction"},
      {"\"a document\"", "invalid type: string \"a document\", expected struct ZelAuthorizedIntroduction"},
      {"\xEF\xBB\xBF" + good, "expected value"},
      {good + "{}", "trailing characters"},
      {good + "\n\n x", "trailing characters"},
      {good.substr(0, good.size() - 1), "EOF while parsing an object"},
      {replace(good, R"({"introduction":)", R"({"deep":)" + std::string(128, '[') + std::string(128, ']') +
                                                R"(,"introduction":)"),
       "recursion limit exceeded"},
  };
  for (const auto& [text, message] : cases) {
    auto r = zel_introduction::read(text);
    // Stops before error() is read from a result that holds a document.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), platform::ErrorKind::JsonParse) << text;
    EXPECT_THAT(r.error().message(), StartsWith(message)) << text;
    EXPECT_THAT(r.error().message(), testing::MatchesRegex(".* at line [0-9]+ column [0-9]+")) << text;
  }
}

TEST(IntroductionReading, ReportsWhereTheFaultIs) {
  const std::string good = document_text(signed_doc());
  auto r = zel_introduction::read(replace(good, R"(,"nonce":"n-8c1f44e2")", R"(,"nonce":"n-8c1f44e2","nonce":"x")"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::MatchesRegex("duplicate field `nonce` at line 1 column [0-9]+"));
  auto pretty = zel_introduction::read("{\n  \"introduction\": {\n    \"schema\": 1");
  ASSERT_FALSE(pretty);
  // The 1 stands at column 15 after four spaces, eight characters of quoted key, a colon and a
  // space, so columns count from 1. The wrong type is reported although the text also ends early,
  // because reading stops at the first problem.
  EXPECT_EQ(pretty.error().message(), "invalid type: integer `1`, expected a string at line 3 column 15");
}

TEST(IntroductionReading, EnforcesNoFieldRulesAndAcceptsTrailingLineEnds) {
  // Wrong values read; refusing them is verification's work.
  auto doc = unsigned_doc();
  doc.introduction.schema = "other";
  doc.introduction.nonce = "";
  doc.introduction.expires_at_unix = 0;
  doc.signature_b64 = "not base64";
  // White space may follow the document, unlike the extra characters refused as trailing above.
  auto r = zel_introduction::read(document_text(doc) + "\r\n\t \n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, doc);
}

// ---- The issuer key -----------------------------------------------------------------------------------------

TEST(IntroductionPublicKey, DecodesExactly32BytesOfStandardBase64) {
  auto key = introduction_client::decode_public_key(platform::base64::encode(
      std::string(reinterpret_cast<const char*>(issuer().public_key.data()), issuer().public_key.size())));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, issuer().public_key);

  // These texts are valid base64, so only the length can be at fault; 0 stands for an empty
  // setting, which gets the same message.
  for (std::size_t len : {31u, 33u, 0u}) {
    auto wrong = introduction_client::decode_public_key(base64_of(len));
    ASSERT_FALSE(wrong) << len;
    EXPECT_EQ(wrong.error().message(), "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID");
    EXPECT_EQ(wrong.error().kind(), platform::ErrorKind::Other);
  }
  auto bad = introduction_client::decode_public_key("CK6YvPFZTw7aR8Zjuaa3dCaPAvEIMYVqF6f+E3PE+TM");
  ASSERT_FALSE(bad);
  // A decoding failure is handed on as the base64 error itself and isn't replaced by the length
  // message.
  EXPECT_EQ(bad.error(), platform::base64::decode("CK6YvPFZTw7aR8Zjuaa3dCaPAvEIMYVqF6f+E3PE+TM").error());
}

TEST(IntroductionPublicKey, IsTheBuildSettingUnlessADevelopmentBuildOverridesIt) {
  {
    // The inner block ends this guard before the next one is created, so the two never hold the
    // same variable at once.
    test_support::EnvGuard none("SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", std::nullopt);
    auto key = introduction_client::introduction_public_key();
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(*key, *introduction_client::decode_public_key(SECURE_TOLLVANE_ISSUER_PUBLIC_KEY));
  }
  // An override of 31 bytes can't give a key, so the outcome tells whether the variable was read:
  // a development build fails on it, and any other build still returns a key.
  test_support::EnvGuard other("SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", base64_of(31));
  auto key = introduction_client::introduction_public_key();
#if SECURE_TOLLVANE_DEV_OVERRIDES
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID");
#else
  EXPECT_TRUE(key);
#endif
}

}  // namespace
