/*
 * Runs introductions issued by a test service through present, decline and accept, with the
 * program's built-in issuer key doing the verification. Each reply is saved to a file, because the
 * functions under test take a path. Accepting writes a relationship, and voice_call::contacts then
 * lists the seat as callable. The service must be ready before a reply is requested, and its
 * settings must be changed before the introduction they should affect is issued.
 */
#include <gtest/gtest.h>

#include <string>

#include "contacts/inbound_introduction.h"
#include "contacts/voice_call_contacts.h"
#include "contacts_env.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace {

using contacts_test::kOwnId;

const std::string kPeer = "install-7b2e9d40-1c3a-4f5e-8d6b-0a1b2c3d4e5f";

// Introductions as the issuer makes them, checked with the key built into the program.
class InboundFromService : public contacts_test::ContactsEnv {
 protected:
  // Removes any key override inherited from the environment, which would otherwise take the place
  // of the built-in key.
  test_support::EnvGuard builtin_key_{"SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", std::nullopt};
  test_support::TempDir inbox_;
  test_support::TestService service_;

  // The service's reply body, saved as a received file.
  std::filesystem::path received(const std::string& seat, const std::string& name) {
    // The function returns a value, so it cannot use ASSERT; on failure it gives an empty path,
    // which the caller's next step cannot read.
    auto text = service_.introduction_text(seat);
    EXPECT_TRUE(text) << text.error().message();
    if (!text) return {};
    auto path = inbox_.path() / name;
    put(path, *text);
    return path;
  }
  std::filesystem::path contacts_dir() const { return app() / "Contacts"; }
};

TEST_F(InboundFromService, AnAcceptedIntroductionMakesTheSeatCallable) {
  ASSERT_TRUE(service_.ready());
  const auto path = received(kPeer, "scan-1.json");
  auto presented = inbound_introduction::present_introduction(path);
  ASSERT_TRUE(presented) << presented.error().message();
  EXPECT_EQ(presented->introduction.introduction.from_seat_id, kPeer);
  // Presenting alone must not create a contact.
  EXPECT_TRUE(voice_call::contacts().empty());

  auto accepted = inbound_introduction::accept_introduction(path);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->relationship.introducing_seat_id, kPeer);
  EXPECT_EQ(accepted->relationship.introducing_seat_entitlement_id, presented->introduction.seat_entitlement_id);
  EXPECT_EQ(accepted->relationship.source_introduction_id, presented->introduction.introduction.introduction_id);
  EXPECT_EQ(accepted->relationship.source_introduction_sha256, presented->sha256);
  EXPECT_EQ(voice_call::contacts(), std::vector<std::string>{kPeer});

  // A second introduction of the same seat finds the relationship in place.
  auto again = inbound_introduction::accept_introduction(received(kPeer, "scan-2.json"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), platform::ErrorKind::AlreadyExists);
  EXPECT_EQ(voice_call::contacts(), std::vector<std::string>{kPeer});
}

TEST_F(InboundFromService, ExpiredAndOwnIntroductionsAreNotAccepted) {
  ASSERT_TRUE(service_.ready());
  const auto own = received(kOwnId, "own.json");
  // An installation's own introduction verifies like any other; only accepting it is refused.
  EXPECT_TRUE(inbound_introduction::present_introduction(own));
  auto self = inbound_introduction::accept_introduction(own);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "SELF_CONTACT_NOT_PERMITTED");

  // Issued 3600 seconds ago with a life of 60, so the introduction expired 3540 seconds before the
  // test.
  ASSERT_TRUE(service_.control("/control/settings", json::Value{{"introduction_ttl_s", 60},
                                                                {"introduction_issued_offset_s", -3600}}));
  const auto expired = received(kPeer, "expired.json");
  // Both functions have the same signature, so one loop can check that they fail alike.
  for (auto* op : {&inbound_introduction::present_introduction, &inbound_introduction::decline_introduction}) {
    auto e = op(expired);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)");
  }
  auto late = inbound_introduction::accept_introduction(expired);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)");
  // Not even the folder may be created by a refused acceptance.
  EXPECT_FALSE(std::filesystem::exists(contacts_dir()));
  EXPECT_TRUE(voice_call::contacts().empty());
}

}  // namespace
