/*
 * Starts a test service, asks it over HTTP for introductions and checks them with the same
 * verifier and built-in key that the program uses. In the fixture, issue() posts a seat id and
 * parses the reply, and verify() turns the verifier's answer into text, where nullopt means the
 * document passed. The tests chain the two, so the service's JSON, its signature and the client's
 * checks have to agree.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "contacts/introduction_client_public_key.h"
#include "contacts/zel_introduction.h"
#include "platform/base64.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/unix_clock.h"

namespace {

const std::string kSeat = "install-0f6e2c1a-5b7d-4e8f-9a01-23456789abcd";

class IntroductionFromService : public ::testing::Test {
 protected:
  // The built-in key, not the service's announced one: a fresh build must accept what the service issues.
  test_support::EnvGuard builtin_key_{"SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", std::nullopt};
  // Declared after the guard, so the service starts with the guard already in place and stops
  // before the guard is undone.
  test_support::TestService service_;

  // Uses EXPECT because ASSERT needs a function returning void. After a failure the caller gets a
  // default document and the test runs on with the failure recorded.
  zel_introduction::ZelAuthorizedIntroduction issue(const std::string& seat) {
    auto reply = service_.raw("POST", "/v1/introduction/create", json::compact(json::Value{{"installation_id", seat}}));
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200) << reply->body;
    auto doc = zel_introduction::read(reply->body);
    EXPECT_TRUE(doc) << doc.error().message() << ": " << reply->body;
    return doc ? *doc : zel_introduction::ZelAuthorizedIntroduction{};
  }

  static std::uint64_t now() { return test_support::unix_seconds(); }

  static std::optional<std::string> verify(const zel_introduction::ZelAuthorizedIntroduction& doc,
                                           const std::string& seat, std::uint64_t at) {
    auto key = introduction_client::introduction_public_key();
    // A key failure comes back as text too, so it can't pass for the nullopt of a verified
    // document.
    if (!key) return key.error().message();
    auto e = zel_introduction::verify_zel_authorized_introduction(doc, seat, at, *key);
    if (!e) return std::nullopt;
    return zel_introduction::text(*e);
  }
};

TEST_F(IntroductionFromService, ItsIntroductionVerifiesWithTheBuiltInKey) {
  auto doc = issue(kSeat);
  EXPECT_EQ(doc.introduction.from_seat_id, kSeat);
  EXPECT_EQ(verify(doc, kSeat, now()), std::nullopt);
  EXPECT_EQ(verify(doc, "install-someone-else", now()), "SeatBindingMismatch");
  // Passing the expiry second itself as the clock shows that the end is exclusive, without waiting
  // for it.
  EXPECT_EQ(verify(doc, kSeat, doc.introduction.expires_at_unix), "Introduction(Expired)");
}

TEST_F(IntroductionFromService, ItSignsTheSameBytesForTextThatNeedsEscaping) {
  const std::string seat = "install-\"q\"\\/\xC3\xA9\xE3\x80\x80";
  auto doc = issue(seat);
  EXPECT_EQ(doc.introduction.from_seat_id, seat);
  EXPECT_EQ(verify(doc, seat, now()), std::nullopt);

  // Control characters too: verification refuses such a seat id before it reaches the signature, which still
  // covers exactly the bytes this program builds.
  const std::string controls = seat + "\x01\x7f";
  auto with_controls = issue(controls);
  EXPECT_EQ(verify(with_controls, controls, now()), "Introduction(ControlCharacterInSeatId)");
  auto payload = zel_introduction::signing_payload(with_controls);
  auto signature = platform::base64::decode(with_controls.signature_b64);
  auto key = introduction_client::introduction_public_key();
  ASSERT_TRUE(payload && signature && key);
  // libsodium reads a fixed 64 bytes through the signature pointer, so the length is checked
  // first.
  ASSERT_EQ(signature->size(), std::size_t{crypto_sign_BYTES});
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                        reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                                        key->data()),
            0);
}

TEST_F(IntroductionFromService, ItsClockSettingsGiveTheTimeFailures) {
  // A lifetime of 0 makes expiry equal to issue, an empty window, which is reported ahead of
  // Expired.
  ASSERT_TRUE(service_.control("/control/settings", json::Value{{"introduction_ttl_s", 0}}));
  EXPECT_EQ(verify(issue(kSeat), kSeat, now()), "Introduction(InvalidTimeWindow)");
  // Issued 3600 s ago for 60 s, the window is well formed but ended 3540 s before now.
  ASSERT_TRUE(service_.control("/control/settings", json::Value{{"introduction_ttl_s", 60},
                                                                {"introduction_issued_offset_s", -3600}}));
  EXPECT_EQ(verify(issue(kSeat), kSeat, now()), "Introduction(Expired)");
}

}  // namespace
