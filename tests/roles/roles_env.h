#pragma once

#include <gtest/gtest.h>

#include "contacts/service_introductions_env.h"
#include "core/build_settings.h"
#include "support/startup_block.h"

namespace roles_test {

using contacts_test::kPeer;
using contacts_test::lines;
using test_support::kStartupBlock;

// A data folder of this installation served by the calling service for tests, with this process pointed at it.
class RolesEnv : public contacts_test::ServiceIntroductionsEnv {
 protected:
  RolesEnv() : ServiceIntroductionsEnv(test_support::Pointing::ThisProcess) {}

  void SetUp() override {
#if !SECURE_TOLLVANE_DEV_OVERRIDES
    GTEST_SKIP() << "needs the service overrides";
#endif
    ASSERT_TRUE(served_.ready());
  }
};

}  // namespace roles_test
