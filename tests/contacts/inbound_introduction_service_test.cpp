/*
 * Takes introductions issued and signed by a test service through present, decline and accept,
 * with the issuer key override removed. The shared environment supplies the service, the data
 * folder and the received files. Each test first requires the service to be ready, then passes a
 * file's path to the functions and reads the voice call contacts to see what the stored
 * relationship changed.
 */
#include <gtest/gtest.h>

#include <string>

#include "contacts/inbound_introduction.h"
#include "contacts/voice_call_contacts.h"
#include "service_introductions_env.h"

namespace {

using contacts_test::kOwnId;
using contacts_test::kPeer;

// Introductions as the issuer makes them, checked with the key built into the program.
class InboundFromService : public contacts_test::ServiceIntroductionsEnv {
 protected:
  // An override left in the environment would replace the built-in key, and the service's
  // signatures would be checked against the wrong one.
  test_support::EnvGuard builtin_key_{"SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", std::nullopt};

  std::filesystem::path contacts_dir() const { return app() / "Contacts"; }
};

TEST_F(InboundFromService, AnAcceptedIntroductionMakesTheSeatCallable) {
  ASSERT_TRUE(served_.ready());
  const auto path = received(kPeer, "scan-1.json");
  auto presented = inbound_introduction::present_introduction(path);
  ASSERT_TRUE(presented) << presented.error().message();
  EXPECT_EQ(presented->introduction.introduction.from_seat_id, kPeer);
  // Presenting stores nothing, so the seat is not callable until accept has run.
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
  ASSERT_TRUE(served_.ready());
  const auto own = received(kOwnId, "own.json");
  // This installation's own introduction verifies; the refusal belongs to accept.
  EXPECT_TRUE(inbound_introduction::present_introduction(own));
  auto self = inbound_introduction::accept_introduction(own);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "SELF_CONTACT_NOT_PERMITTED");

  // Must come before received(), because it affects introductions issued from here on.
  expire_new_introductions();
  const auto expired = received(kPeer, "expired.json");
  for (auto* op : {&inbound_introduction::present_introduction, &inbound_introduction::decline_introduction}) {
    auto e = op(expired);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)");
  }
  auto late = inbound_introduction::accept_introduction(expired);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)");
  // Neither accept succeeded, so the folder was not even created.
  EXPECT_FALSE(std::filesystem::exists(contacts_dir()));
  EXPECT_TRUE(voice_call::contacts().empty());
}

}  // namespace
