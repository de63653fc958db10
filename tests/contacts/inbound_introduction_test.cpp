/*
 * Checks how a received introduction file is presented, declined and accepted, using documents
 * signed in the test process. A helper builds a signed document, the fixture writes its text into
 * an inbox folder, and the functions under test read that file, parse it, decode the issuer key
 * and verify, in that order. Accept then compares the seat with this installation's id and writes
 * one relationship file, named by the contact id of the pair, which the voice call contacts are
 * read from. The signing issuer and the key override in the fixture must come from the same
 * object, or no document would verify.
 */
#include "contacts/inbound_introduction.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "contacts/voice_call_contacts.h"
#include "contacts_env.h"
#include "core/build_settings.h"
#include "introduction_signing.h"
#include "support/installation.h"
#include "support/temp_dir.h"
#include "support/unix_clock.h"

namespace {

using contacts_test::kOwnId;
using inbound_introduction::ContactRelationship;
using platform::ErrorKind;
using zel_introduction::ZelAuthorizedIntroduction;

// Sorts after kOwnId by bytes, so this installation is seat A when the two form a pair.
const std::string kPeer = "install-7b2e9d40-1c3a-4f5e-8d6b-0a1b2c3d4e5f";

// The functions under test read the real clock, so time windows are built relative to it and not
// from fixed timestamps.
std::uint64_t now() { return test_support::unix_seconds(); }

// The local static is built on first use and then shared by the whole program. The fixture
// publishes its public key and introduction_of signs with it, which is what makes the two match.
const introduction_signing::Issuer& issuer() {
  static const introduction_signing::Issuer i(0x42);
  return i;
}

// Computes the expected digest directly with libsodium over the raw bytes, so the tests don't
// depend on the hashing of the code under test. Each of the 32 bytes becomes two lower-case
// digits, for example 0x0a becomes "0a", giving 64 characters.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  // Two digits and the terminating zero that snprintf writes; a smaller buffer would cut off the
  // second digit.
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// A document valid for an hour around the real clock, signed by the test issuer.
ZelAuthorizedIntroduction introduction_of(const std::string& seat, const std::string& id = "intro-4c1d2e3f") {
  return introduction_signing::current_introduction(seat, id, issuer());
}

// The receiving side: a data folder with this installation's id, and the test issuer's key in place of the
// built-in one.
class InboundIntroduction : public contacts_test::ContactsEnv {
 protected:
  // A build without the override can't verify what the test issuer signs. Skipping in SetUp keeps
  // the test body from running, while the folders and the key guard are members and are already in
  // place by then.
  void SetUp() override {
#if !SECURE_TOLLVANE_DEV_OVERRIDES
    GTEST_SKIP() << "needs the issuer key override";
#endif
  }

  // Writes the given bytes under the inbox and returns the path to hand to the functions under
  // test. Tests of malformed input use this overload; the one taking a document turns it into text
  // first.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    auto p = inbox_.path() / name;
    put(p, bytes);
    return p;
  }
  std::filesystem::path file(const std::string& name, const ZelAuthorizedIntroduction& doc) {
    return file(name, introduction_signing::document_text(doc));
  }
  std::filesystem::path contacts_dir() const { return app() / "Contacts"; }
  // contact_id gives the same result for both orders of a pair, so callers may pass the seats
  // either way round.
  std::filesystem::path relationship_path(const std::string& a, const std::string& b) const {
    return contacts_dir() / (inbound_introduction::contact_id(a, b) + ".json");
  }
  static std::string failure(const platform::Error& e) { return e.message(); }

  test_support::TempDir inbox_;
  // Set for the lifetime of one test. A test that needs an unusable key puts its own guard on the
  // same variable.
  test_support::EnvGuard key_{"SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", issuer().public_key_b64()};
};

// ---- Present and decline ------------------------------------------------------------------------------------

TEST_F(InboundIntroduction, PresentReportsTheVerifiedIntroductionAndTheFileDigest) {
  const auto doc = introduction_of(kPeer);
  // Kept apart from the document because the digest is taken over the file's bytes, not over the
  // parsed values.
  const std::string bytes = introduction_signing::document_text(doc);
  const auto path = file("received.json", bytes);

  auto presented = inbound_introduction::present_introduction(path);
  ASSERT_TRUE(presented) << presented.error().message();
  EXPECT_EQ(presented->introduction, doc);
  EXPECT_EQ(presented->path, path);
  EXPECT_EQ(presented->sha256, sha256_hex(bytes));
  EXPECT_EQ(presented->sha256.size(), 64u);

  // Presenting keeps nothing.
  EXPECT_EQ(slurp(path), bytes);
  // Accept creates this folder when it has something to store, so its absence shows that no
  // relationship was written.
  EXPECT_FALSE(std::filesystem::exists(contacts_dir()));
}

TEST_F(InboundIntroduction, PresentKeepsTheGivenPathAsItIs) {
  const auto path = file("relative.json", introduction_of(kPeer));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(inbox_.path());
  auto presented = inbound_introduction::present_introduction("./relative.json");
  // The current folder belongs to the whole process. It is restored before the first ASSERT, which
  // could leave the test early and strand later tests in a temporary folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(presented) << presented.error().message();
  // Compares the text, since path equality goes element by element and would also accept
  // ".//relative.json".
  EXPECT_EQ(presented->path.native(), "./relative.json");
}

TEST_F(InboundIntroduction, TheDigestFollowsTheBytesNotTheValues) {
  const auto doc = introduction_of(kPeer);
  // The signature is the last key here, so the other members can be cut out and placed behind the
  // new first keys. With {"a":1,"signature_b64":"s"} the last comma is at index 6, and substr(1,
  // 5) yields "a":1 without the opening brace.
  const std::string compact = introduction_signing::document_text(doc);
  // The same document reformatted, keys reordered and an extra key added: still verifies, other digest.
  const std::string reformatted = "\n{ \"signature_b64\" : \"" + doc.signature_b64 + "\",\n  \"x\": [1, {}],\n" +
                                  compact.substr(1, compact.rfind(",\"signature_b64\"") - 1) + "}\r\n\t ";
  auto a = inbound_introduction::present_introduction(file("a.json", compact));
  auto b = inbound_introduction::present_introduction(file("b.json", reformatted));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // Equal documents with different digests: the signature covers the values, so spacing, key order
  // and the unknown key x don't disturb it, and x leaves no trace in the parsed result.
  EXPECT_EQ(a->introduction, b->introduction);
  EXPECT_NE(a->sha256, b->sha256);
  EXPECT_EQ(b->sha256, sha256_hex(reformatted));
}

TEST_F(InboundIntroduction, DeclineIsPresentAndLeavesEverythingInPlace) {
  const std::string bytes = introduction_signing::document_text(introduction_of(kPeer));
  const auto path = file("received.json", bytes);
  // Comparing the inode as well as the bytes catches a file that was replaced by another one with
  // the same content.
  const auto before = inode(path);

  auto declined = inbound_introduction::decline_introduction(path);
  ASSERT_TRUE(declined) << declined.error().message();
  auto presented = inbound_introduction::present_introduction(path);
  ASSERT_TRUE(presented);
  EXPECT_EQ(declined->introduction, presented->introduction);
  EXPECT_EQ(declined->sha256, presented->sha256);
  EXPECT_EQ(declined->path, path);

  EXPECT_EQ(slurp(path), bytes);
  EXPECT_EQ(inode(path), before);
  EXPECT_FALSE(std::filesystem::exists(contacts_dir()));

  // A declined introduction that does not verify fails like presenting it.
  auto bad = introduction_of(kPeer);
  // Changed after signing, while the time window stays valid, so verification gets as far as the
  // signature and fails there.
  bad.introduction.nonce = "n-changed";
  auto e = inbound_introduction::decline_introduction(file("bad.json", bad));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature");
}

TEST_F(InboundIntroduction, AnyIntroducedSeatPresentsThisInstallationsOwnIncluded) {
  // The second seat holds a non-ASCII letter, a quote and a backslash, which must survive JSON
  // escaping when written and when read. The first one shows that present makes no comparison with
  // this installation's id.
  for (const std::string& seat : {kOwnId, std::string("install-\xC3\xA9\"\\"), kPeer}) {
    auto presented = inbound_introduction::present_introduction(file("p.json", introduction_of(seat)));
    ASSERT_TRUE(presented) << seat << ": " << presented.error().message();
    EXPECT_EQ(presented->introduction.introduction.from_seat_id, seat);
    std::filesystem::remove(inbox_.path() / "p.json");
  }
}

TEST_F(InboundIntroduction, AnIntroductionIssuedAfterNowStillPresents) {
  auto doc = introduction_of(kPeer);
  // The window opens ten minutes from now and closes ten minutes after that. It is neither empty
  // nor over, and a start ahead of the clock is no reason to refuse.
  doc.introduction.issued_at_unix = now() + 600;
  doc.introduction.expires_at_unix = now() + 1200;
  // The new times are signed values, so the document must be signed again; with the old signature
  // it would fail for that reason.
  issuer().sign(doc);
  auto presented = inbound_introduction::present_introduction(file("future.json", doc));
  EXPECT_TRUE(presented) << presented.error().message();
}

// ---- Failures, in the order the steps run -------------------------------------------------------------------

struct Failure {
  // Traced around the row's checks, so a failure names the case.
  std::string name;
  // A function and not a ready string: the bytes are built when the row runs, so now() is read
  // just before the document is checked.
  std::function<std::string()> make;  // the file's bytes
  std::string message;                                     // exact text, or empty for "the JSON reader's error"
  // Compared in rows with an exact message; rows with an empty message are held to JsonParse
  // instead.
  ErrorKind kind = ErrorKind::Other;
};

// Starts from a valid signed document and applies one change. With resign the signature fits the
// changed values, so the failure must come from another rule; without it the old signature stays
// and no longer matches.
std::string signed_text(std::function<void(ZelAuthorizedIntroduction&)> change, bool resign = true) {
  auto doc = introduction_of(kPeer);
  change(doc);
  // Signing overwrites signature_b64, so a row that damages the signature itself has to pass
  // false.
  if (resign) issuer().sign(doc);
  return introduction_signing::document_text(doc);
}

TEST_F(InboundIntroduction, EachFailureHasItsText) {
  const std::vector<Failure> rows = {
      {"verifies only with another issuer's key",
       [] {
         auto doc = introduction_of(kPeer);
         // Replaces the test issuer's signature with a well-formed one from another key, so the
         // encoding is fine and the signature check is what fails.
         introduction_signing::Issuer(0x17).sign(doc);
         return introduction_signing::document_text(doc);
       },
       "REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature"},
      {"a signed value changed",
       [] {
         return signed_text([](auto& d) { d.introduction.from_seat_id = "install-mallory"; }, false);
       },
       "REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature"},
      {"expired",
       [] {
         return signed_text([](auto& d) {
           d.introduction.issued_at_unix = now() - 7200;
           d.introduction.expires_at_unix = now() - 10;
         });
       },
       "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)"},
      {"expired and wrongly signed: the earlier check wins",
       [] {
         // Two rules are broken at once: the window ended ten seconds ago and the signature
         // doesn't fit the new times. The Expired text shows that time is checked before the
         // signature.
         return signed_text(
             [](auto& d) {
               d.introduction.issued_at_unix = now() - 7200;
               d.introduction.expires_at_unix = now() - 10;
             },
             false);
       },
       "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)"},
      {"empty time window",
       [] {
         // An end equal to its start leaves no moment of validity. It is reported as a bad window
         // and not as expired.
         return signed_text([](auto& d) { d.introduction.expires_at_unix = d.introduction.issued_at_unix; });
       },
       "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(InvalidTimeWindow)"},
      {"wrong schema",
       [] {
         return signed_text([](auto& d) { d.introduction.schema = "secure-tollvane-introduction-v2"; });
       },
       "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(WrongSchema)"},
      {"a validly signed seat id with a line break",
       [] {
         // A valid signature does not excuse the line break. Printed as it stands, this id would
         // add a line of its own that reads like a status.
         return signed_text([](auto& d) { d.introduction.from_seat_id = kPeer + "\nINTRODUCTION_DECLINED=TRUE"; });
       },
       "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(ControlCharacterInSeatId)"},
      {"blank entitlement",
       [] { return signed_text([](auto& d) { d.seat_entitlement_id = std::string(" "); }); },
       "REMOTE_INTRODUCTION_VERIFY_FAILED:EmptySeatEntitlementId"},
      {"signature not canonical Base64",
       [] {
         // The Base64 text is otherwise intact. One trailing space is enough to fail, so the
         // signature is decoded strictly and not trimmed first.
         return signed_text([](auto& d) { d.signature_b64 += " "; }, false);
       },
       "REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignatureEncoding"},
      {"not JSON", [] { return std::string("SECURE-TOLLVANE-INVITATION-V1:e30="); }, ""},
      {"empty file", [] { return std::string(); }, ""},
      {"byte-order mark",
       [] { return "\xEF\xBB\xBF" + signed_text([](auto&) {}); }, ""},
      {"a second JSON value after the document",
       [] { return signed_text([](auto&) {}) + "\n{}"; }, ""},
      {"a key twice",
       [] {
         // Drops the closing brace, appends a second zel_issuer_id and closes the object again.
         // The result is well-formed JSON, so the repeated key alone must be refused.
         std::string t = signed_text([](auto&) {});
         return t.substr(0, t.size() - 1) + ",\"zel_issuer_id\":\"again\"}";
       },
       ""},
      {"a key missing",
       [] {
         // Cuts from the last key to the end and closes the object, leaving valid JSON without
         // signature_b64.
         std::string t = signed_text([](auto&) {});
         return t.substr(0, t.rfind(",\"signature_b64\"")) + "}";
       },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bytes = row.make();
    const auto path = file("f.json", bytes);
    auto presented = inbound_introduction::present_introduction(path);
    ASSERT_FALSE(presented);
    if (row.message.empty()) {
      // The JSON reader's own error, passed on unchanged.
      auto expected = zel_introduction::read(bytes);
      // A row whose bytes do parse stops here, before the errors are compared.
      ASSERT_FALSE(expected);
      EXPECT_EQ(presented.error(), expected.error());
      EXPECT_EQ(presented.error().kind(), ErrorKind::JsonParse);
    } else {
      EXPECT_EQ(presented.error().message(), row.message);
      EXPECT_EQ(presented.error().kind(), row.kind);
    }
    // Accepting fails the same way and leaves nothing behind.
    auto accepted = inbound_introduction::accept_introduction(path);
    ASSERT_FALSE(accepted);
    // Accept runs the same checks as present before it writes, so the whole error must match and
    // not just its text.
    EXPECT_EQ(accepted.error(), presented.error());
    EXPECT_FALSE(std::filesystem::exists(contacts_dir()));
    // Every row uses the name f.json, so the file is cleared for the next one.
    std::filesystem::remove(path);
  }
}

// Looks for the telling part of the message, because the reader's text also holds a position that
// depends on the document's length.
TEST_F(InboundIntroduction, JsonReaderMessagesNameTheField) {
  std::string t = signed_text([](auto&) {});
  auto twice = inbound_introduction::present_introduction(file("twice.json", t.substr(0, t.size() - 1) + ",\"zel_issuer_id\":\"x\"}"));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("duplicate field `zel_issuer_id`"), std::string::npos)
      << twice.error().message();
  auto trailing = inbound_introduction::present_introduction(file("trailing.json", t + " 1"));
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().message().find("trailing characters"), std::string::npos)
      << trailing.error().message();
}

TEST_F(InboundIntroduction, AMissingFileFailsFirstWithItsFileError) {
  auto presented = inbound_introduction::present_introduction(inbox_.path() / "absent.json");
  ASSERT_FALSE(presented);
  EXPECT_EQ(presented.error().kind(), ErrorKind::NotFound);
  // Even with no usable issuer key, the file is read first.
  test_support::EnvGuard bad_key("SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", "AAAA");
  // "AAAA" is valid Base64 for just three bytes, so decoding the key would end in a length error.
  // NotFound shows that the file was tried before the key.
  auto again = inbound_introduction::accept_introduction(inbox_.path() / "absent.json");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);

  // A path that exists but is a folder is told apart from a missing one.
  auto folder = inbound_introduction::present_introduction(inbox_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::IsADirectory);
}

TEST_F(InboundIntroduction, TheIssuerKeyIsDecodedAfterReadingAndBeforeVerifying) {
  const auto good = file("good.json", introduction_of(kPeer));
  const auto expired = file("expired.json", signed_text([](auto& d) {
                              d.introduction.issued_at_unix = now() - 7200;
                              d.introduction.expires_at_unix = now() - 10;
                            }));
  const auto not_json = file("not.json", "not json");
  {
    // Valid Base64 of 31 bytes: decoding succeeds and the length check is the step that fails.
    test_support::EnvGuard short_key("SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE",
                                     platform::base64::encode(std::string(31, 'k')));
    // The expired document gives the key error too, so its time window had not been looked at yet.
    for (const auto& p : {good, expired}) {
      auto e = inbound_introduction::present_introduction(p);
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().message(), "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID");
      EXPECT_EQ(e.error().kind(), ErrorKind::Other);
    }
    // Under the same bad key, text that isn't JSON still reports JsonParse, which puts parsing
    // ahead of the key.
    auto json_first = inbound_introduction::present_introduction(not_json);
    ASSERT_FALSE(json_first);
    EXPECT_EQ(json_first.error().kind(), ErrorKind::JsonParse);
  }
  {
    test_support::EnvGuard not_base64("SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", "not base64!");
    auto e = inbound_introduction::present_introduction(good);
    ASSERT_FALSE(e);
    // The expected error comes from the decoder itself, showing that it reaches the caller
    // unchanged.
    EXPECT_EQ(e.error(), platform::base64::decode("not base64!").error());
  }
}

// ---- Contact ids --------------------------------------------------------------------------------------------

TEST(ContactId, HashesTheDomainAndBothLengthPrefixedSeatsInByteOrder) {
  // Two seats of nine bytes: 26 + 1 + 8 + 9 + 8 + 9 = 61 bytes hashed.
  const std::string lower = "install-a", upper = "install-A";
  // The count of 26 leaves out the literal's terminator; the separating zero byte is added by the
  // next statement.
  std::string input("secure-tollvane-contact-v2", 26);
  input.push_back('\0');
  // Each length is an eight-byte big-endian number, so nine is seven zero bytes and 0x09. The
  // explicit count of 8 is needed because the literal begins with a zero byte and would otherwise
  // become an empty string. The upper-case seat goes first since 'A' (0x41) is below 'a' (0x61).
  input += std::string("\0\0\0\0\0\0\0\x09", 8) + upper + std::string("\0\0\0\0\0\0\0\x09", 8) + lower;
  ASSERT_EQ(input.size(), 61u);
  // Uses the first 32 digits, that is 16 of the 32 digest bytes. The fixed id ties the hand-built
  // input to a known value before contact_id is compared with it.
  EXPECT_EQ("contact-" + sha256_hex(input).substr(0, 32), "contact-6997cdbafb5d63c3981cd609f91c26fe");
  EXPECT_EQ(inbound_introduction::contact_id(lower, upper), "contact-6997cdbafb5d63c3981cd609f91c26fe");
  EXPECT_EQ(inbound_introduction::contact_id(upper, lower), "contact-6997cdbafb5d63c3981cd609f91c26fe");
}

TEST(ContactId, BothSidesOfAPairGetTheSameFortyCharacterId) {
  // Covers a seat that is a prefix of the other, a non-ASCII seat and an empty one, for which an
  // id is formed as well.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {kOwnId, kPeer}, {"install-a", "install-ab"}, {"install-\xC3\xA9", "install-z"}, {"", "x"}};
  for (const auto& [x, y] : pairs) {
    const std::string id = inbound_introduction::contact_id(x, y);
    EXPECT_EQ(id, inbound_introduction::contact_id(y, x));
    // Eight characters of "contact-" and 32 hex digits.
    EXPECT_EQ(id.size(), 40u);
    EXPECT_EQ(id.rfind("contact-", 0), 0u);
    // Starts at index 8, past the prefix, whose letters are not all hex digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << id;
  }
  // The length prefixes keep the seat boundary: moving a byte from one seat to the other changes the id.
  EXPECT_NE(inbound_introduction::contact_id("install-ab", "install-c"),
            inbound_introduction::contact_id("install-a", "install-bc"));
}

// ---- Accept -------------------------------------------------------------------------------------------------

TEST_F(InboundIntroduction, AcceptWritesTheRelationshipFileAndTheSeatBecomesCallable) {
  EXPECT_TRUE(voice_call::contacts().empty());
  const auto doc = introduction_of(kPeer, "intro-accept-1");
  const std::string bytes = introduction_signing::document_text(doc);
  const auto path = file("received.json", bytes);

  // Accept takes its own time somewhere between the two readings. Comparing with a single reading
  // would fail whenever the second changed in between.
  const auto before = now();
  auto accepted = inbound_introduction::accept_introduction(path);
  const auto after = now();
  ASSERT_TRUE(accepted) << accepted.error().message();

  const ContactRelationship& r = accepted->relationship;
  EXPECT_EQ(r.schema, "secure-tollvane-contact-relationship-v2");
  EXPECT_EQ(r.contact_id, inbound_introduction::contact_id(kOwnId, kPeer));
  EXPECT_EQ(r.seat_a_id, kOwnId);  // "install-0…" < "install-7…"
  EXPECT_EQ(r.seat_b_id, kPeer);
  EXPECT_EQ(r.introducing_seat_id, kPeer);
  EXPECT_EQ(r.accepted_by_seat_id, kOwnId);
  EXPECT_EQ(r.introducing_seat_entitlement_id, "entitlement-" + kPeer);
  EXPECT_EQ(r.source_introduction_id, "intro-accept-1");
  EXPECT_EQ(r.source_introduction_sha256, sha256_hex(bytes));
  EXPECT_GE(r.accepted_at_unix, before);
  EXPECT_LE(r.accepted_at_unix, after);

  // The name depends on nothing but the pair of seats, so a pair has one possible file; that is
  // what makes a second accept collide with the first.
  EXPECT_EQ(accepted->path, contacts_dir() / (r.contact_id + ".json"));
  const std::string written = slurp(accepted->path);
  // Ties the bytes on disk to the formatter, and the check two lines below reads them back to the
  // same record.
  EXPECT_EQ(written, inbound_introduction::relationship_file_text(r));
  EXPECT_EQ(written.substr(written.size() - 2), "}\n");
  EXPECT_EQ(*inbound_introduction::read_relationship(written), r);

  // The introduction file stays where it was.
  EXPECT_EQ(slurp(path), bytes);
  EXPECT_EQ(voice_call::contacts(), std::vector<std::string>{kPeer});
}

TEST_F(InboundIntroduction, SeatsAreOrderedByTheirBytes) {
  struct Row {
    std::string own, peer;
    // True when own is the lower of the two in byte order and so becomes seat A.
    bool own_is_a;
  };
  // Bytes must be compared as unsigned: 0xC3 is above 'z' (0x7A), but as a signed char it would be
  // negative and sort first. In the same way 'B' (0x42) comes before 'a' (0x61).
  const std::vector<Row> rows = {
      {"install-a", "install-ab", true},         // a proper prefix sorts first
      {"install-ab", "install-a", false},
      {"install-a", "install-B", false},          // upper case before lower case
      {"install-\xC3\xA9", "install-z", false},  // non-ASCII after all ASCII
      {"install-z", "install-\xC3\xA9", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.own + " / " + row.peer);
    // Rewrites the installation id in the same data folder, so one fixture stands in for several
    // installations.
    set_own_id(row.own);
    auto accepted = inbound_introduction::accept_introduction(file("i.json", introduction_of(row.peer)));
    ASSERT_TRUE(accepted) << accepted.error().message();
    const auto& r = accepted->relationship;
    EXPECT_EQ(r.seat_a_id, row.own_is_a ? row.own : row.peer);
    EXPECT_EQ(r.seat_b_id, row.own_is_a ? row.peer : row.own);
    // Who accepted and who introduced is recorded apart from the sorted order, so these two don't
    // swap with seats A and B.
    EXPECT_EQ(r.accepted_by_seat_id, row.own);
    EXPECT_EQ(r.introducing_seat_id, row.peer);
    EXPECT_EQ(voice_call::contacts(), std::vector<std::string>{row.peer});
    // Needed between rows: the first two rows are the same pair seen from both sides and share a
    // contact id, so the second accept would be refused as already existing. Contacts of earlier
    // rows would also stay in the list.
    std::filesystem::remove_all(contacts_dir());
    std::filesystem::remove(inbox_.path() / "i.json");
  }
}

TEST_F(InboundIntroduction, BothInstallationsOfAPairWriteTheSameContactId) {
  auto mine = inbound_introduction::accept_introduction(file("from-peer.json", introduction_of(kPeer)));
  ASSERT_TRUE(mine) << mine.error().message();
  set_own_id(kPeer);
  // The peer's side would write the same file name, so the first side's file has to go before the
  // second accept.
  std::filesystem::remove_all(contacts_dir());
  auto theirs = inbound_introduction::accept_introduction(file("from-me.json", introduction_of(kOwnId)));
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(mine->relationship.contact_id, theirs->relationship.contact_id);
  EXPECT_EQ(mine->relationship.seat_a_id, theirs->relationship.seat_a_id);
  EXPECT_EQ(mine->relationship.seat_b_id, theirs->relationship.seat_b_id);
  EXPECT_EQ(mine->path, theirs->path);
}

TEST_F(InboundIntroduction, AcceptingAnOwnIntroductionIsRefusedAndWritesNothing) {
  auto accepted = inbound_introduction::accept_introduction(file("own.json", introduction_of(kOwnId)));
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message(), "SELF_CONTACT_NOT_PERMITTED");
  EXPECT_EQ(accepted.error().kind(), ErrorKind::Other);
  EXPECT_FALSE(std::filesystem::exists(contacts_dir()));

  // Only an exact match is this installation: another letter case is another seat.
  std::string upper = kOwnId;
  // Turns "install-" into "Install-". The seat comparison is exact, so this introduction is
  // accepted as one from another seat.
  upper[0] = 'I';
  EXPECT_TRUE(inbound_introduction::accept_introduction(file("upper.json", introduction_of(upper))));
}

TEST_F(InboundIntroduction, AcceptingAgainLeavesTheFirstRelationship) {
  const auto first_path = file("first.json", introduction_of(kPeer, "intro-first"));
  auto first = inbound_introduction::accept_introduction(first_path);
  ASSERT_TRUE(first) << first.error().message();
  const std::string written = slurp(first->path);
  const auto written_inode = inode(first->path);

  // The same file again, and a newer introduction of the same seat.
  const auto newer = file("newer.json", introduction_of(kPeer, "intro-newer"));
  // The newer document has another introduction id and so another digest, but the same pair of
  // seats, and the file name depends on the pair.
  for (const auto& p : {first_path, newer}) {
    auto again = inbound_introduction::accept_introduction(p);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists) << again.error().message();
  }
  EXPECT_EQ(slurp(first->path), written);
  EXPECT_EQ(inode(first->path), written_inode);
  EXPECT_EQ(inbound_introduction::read_relationship(written)->source_introduction_id, "intro-first");
  // Presenting and declining an already accepted introduction still work.
  EXPECT_TRUE(inbound_introduction::present_introduction(newer));
  EXPECT_TRUE(inbound_introduction::decline_introduction(first_path));
}

TEST_F(InboundIntroduction, AnyExistingEntryOfTheNameIsNeverReplaced) {
  const auto path = file("i.json", introduction_of(kPeer));
  const auto target = relationship_path(kOwnId, kPeer);
  std::filesystem::create_directories(contacts_dir());
  // The content is no relationship at all. Accept does not judge or repair what it finds there;
  // the taken name is enough to refuse.
  put(target, "not a relationship");
  auto over_file = inbound_introduction::accept_introduction(path);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(target), "not a relationship");

  // A dangling symbolic link is an existing entry too: nothing is created through it.
  std::filesystem::remove(target);
  const auto elsewhere = inbox_.path() / "elsewhere.json";
  // std::filesystem::exists follows links and reports a dangling one as absent, so such a test
  // before writing would not notice this entry.
  std::filesystem::create_symlink(elsewhere, target);
  auto over_link = inbound_introduction::accept_introduction(path);
  ASSERT_FALSE(over_link);
  EXPECT_EQ(over_link.error().kind(), ErrorKind::AlreadyExists);
  // Writing through the link would have created this target.
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST_F(InboundIntroduction, AcceptCreatesTheMissingFoldersAndReportsFolderFailures) {
  // A fresh LOCALAPPDATA: only the installation id exists, the Contacts folder does not.
  ASSERT_FALSE(std::filesystem::exists(contacts_dir()));
  auto ok = inbound_introduction::accept_introduction(file("i.json", introduction_of(kPeer)));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(contacts_dir()));

  // "Contacts" that is a file cannot hold relationships.
  std::filesystem::remove_all(contacts_dir());
  put(contacts_dir(), "x");
  // Another seat gives another contact id, so the refusal can't come from an existing
  // relationship. The error kind is left open because it stems from the folder.
  auto blocked = inbound_introduction::accept_introduction(file("i2.json", introduction_of("install-other")));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(slurp(contacts_dir()), "x");
}

TEST_F(InboundIntroduction, AcceptNeedsTheInstallationId) {
  const auto path = file("i.json", introduction_of(kPeer));
  std::filesystem::remove(test_support::installation_id_file(app()));
  auto missing = inbound_introduction::accept_introduction(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  // A blank and a line feed count as empty, so the id is trimmed before it is judged.
  put(test_support::installation_id_file(app()), " \n");
  auto empty = inbound_introduction::accept_introduction(path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "INSTALLATION_ID_EMPTY");

  // Without any data folder a file can still be presented but not accepted.
  set_own_id(kOwnId);
  // All three variables are cleared because a data folder could be found through another one while
  // the rest are missing. The error names LOCALAPPDATA in any case.
  test_support::EnvGuard a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
  EXPECT_TRUE(inbound_introduction::present_introduction(path));
  auto unavailable = inbound_introduction::accept_introduction(path);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "LOCALAPPDATA_NOT_AVAILABLE");
  EXPECT_FALSE(std::filesystem::exists(contacts_dir()));
}

TEST_F(InboundIntroduction, OfProcessesAcceptingThePairAtOnceExactlyOneWrites) {
  constexpr int kProcesses = 6;
  // One round can miss the overlap of the processes, so the race is run five times.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A new seat in each round gives a new contact id; otherwise the file of the first round would
    // refuse everyone later.
    const std::string peer = "install-race-" + std::to_string(round);
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < kProcesses; ++i)
      files.push_back(file("race-" + std::to_string(round) + "-" + std::to_string(i) + ".json",
                           introduction_of(peer, "intro-" + std::to_string(i))));
    // The pipe serves as a starting gate and carries no data. A child's read returns at end of
    // file, which needs every copy of the write end closed, so each child closes its own copy
    // before it waits.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::unique_ptr<contacts_test::Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(std::make_unique<contacts_test::Child>([&, i](auto ready) {
        ::close(go[1]);
        ready();
        char c;
        (void)!::read(go[0], &c, 1);  // released together when the parent closes its end
        auto r = inbound_introduction::accept_introduction(files[static_cast<std::size_t>(i)]);
        if (r) return 0;
        // Tells the expected refusal from other errors. A child ending with 1 is counted in
        // neither group, so both totals below would be off.
        return r.error().kind() == ErrorKind::AlreadyExists ? 17 : 1;
      }));
    }
    // The gate opens once every child has reported ready, so none is still starting up when the
    // others begin to write.
    for (auto& c : children) ASSERT_TRUE(c->wait_ready());
    ::close(go[0]);
    ::close(go[1]);
    int winners = 0, refused = 0;
    for (auto& c : children) {
      const int rc = c->wait();
      winners += rc == 0;
      refused += rc == 17;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(refused, kProcesses - 1);
    // The file left behind must parse as a whole record, which a mix of several writers would not.
    auto record = inbound_introduction::read_relationship(slurp(relationship_path(kOwnId, peer)));
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->introducing_seat_id, peer);
  }
  // One callable seat for each of the five rounds.
  EXPECT_EQ(voice_call::contacts().size(), 5u);
}

}  // namespace
