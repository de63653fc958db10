#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "contacts/contacts_env.h"
#include "contacts/inbound_introduction.h"
#include "contacts/introduction_signing.h"
#include "core/build_settings.h"
#include "support/temp_dir.h"

namespace contacts_test {

inline const std::string kIntroId = "intro-4c1d2e3f";

// The issuer whose key `TestIssuerEnv` puts in place of the built-in one.
inline const introduction_signing::Issuer& issuer() {
  static const introduction_signing::Issuer i(0x42);
  return i;
}

// The first lines a review prints for an introduction of `kPeer` with the id `kIntroId` that verifies.
inline const std::string kVerified = lines({"REMOTE_INTRODUCTION_VERIFIED=TRUE", "INTRODUCING_SEAT_ID=" + kPeer,
                                            "INTRODUCTION_ID=" + kIntroId});

// A data folder of this installation with the test issuer's key in place of the built-in one.
class TestIssuerEnv : public ContactsEnv {
 protected:
  void SetUp() override {
#if !SECURE_TOLLVANE_DEV_OVERRIDES
    GTEST_SKIP() << "needs the issuer key override";
#endif
  }

  std::filesystem::path inbound() const { return app() / "Introductions" / "Inbound"; }
  // Where accepting an introduction of `kPeer` puts the relationship.
  std::filesystem::path relationship() const {
    return app() / "Contacts" / (inbound_introduction::contact_id(kOwnId, kPeer) + ".json");
  }

  test_support::EnvGuard key_{"SECURE_TOLLVANE_ISSUER_PUBLIC_KEY_OVERRIDE", issuer().public_key_b64()};
};

}  // namespace contacts_test
