#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contacts/service_introductions_env.h"
#include "core/build_settings.h"
#include "support/startup_block.h"
#include "support/test_service.h"

namespace roles_test {

using contacts_test::kPeer;

using test_support::kStartupBlock;

inline std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& l : items) out += l + "\n";
  return out;
}

// A data folder of this installation and the calling service for tests, with this process pointed at both;
// `environment()` points a child process at them too.
class RolesEnv : public contacts_test::ServiceIntroductionsEnv {
 protected:
  void SetUp() override {
#if !SECURE_TOLLVANE_DEV_OVERRIDES
    GTEST_SKIP() << "needs the service overrides";
#endif
    ASSERT_TRUE(service_.ready());
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    auto env = service_.environment();
    env["LOCALAPPDATA"] = data_.path().string();
    env["XDG_RUNTIME_DIR"] = locks_.path().string();
    env["SECURE_TOLLVANE_STUN_HOST_OVERRIDE"] = std::nullopt;
    return env;
  }

  test_support::ServiceEnvironment service_env_{service_};
};

}  // namespace roles_test
