#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contacts/contacts_env.h"
#include "core/build_settings.h"
#include "core/json.h"
#include "support/startup_block.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace roles_test {

inline const std::string kPeer = "install-7b2e9d40-1c3a-4f5e-8d6b-0a1b2c3d4e5f";

using test_support::kStartupBlock;

inline std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& l : items) out += l + "\n";
  return out;
}

// A data folder of this installation and the calling service for tests, with this process pointed at both;
// `environment()` points a child process at them too.
class RolesEnv : public contacts_test::ContactsEnv {
 protected:
  RolesEnv() {
    for (const auto& [name, value] : service_.environment())
      guards_.push_back(std::make_unique<test_support::EnvGuard>(name.c_str(), value));
  }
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

  // An introduction the service signed for `seat`, saved as a file someone sent.
  std::filesystem::path received(const std::string& seat, const std::string& name) {
    auto text = service_.introduction_text(seat);
    EXPECT_TRUE(text) << text.error().message();
    if (!text) return {};
    auto path = inbox_.path() / name;
    put(path, *text);
    return path;
  }
  void expire_new_introductions() {
    ASSERT_TRUE(service_.control("/control/settings", json::Value{{"introduction_ttl_s", 60},
                                                                  {"introduction_issued_offset_s", -3600}}));
  }

  test_support::TestService service_;
  std::vector<std::unique_ptr<test_support::EnvGuard>> guards_;
  test_support::TempDir inbox_;
};

}  // namespace roles_test
