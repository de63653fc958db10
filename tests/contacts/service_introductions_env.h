#pragma once

#include <filesystem>
#include <string>

#include "contacts/contacts_env.h"
#include "core/json.h"
#include "support/served_data_folder.h"
#include "support/temp_dir.h"

namespace contacts_test {

// An installation's data folder served by the calling service for tests, which signs introductions as the
// issuer, and a folder for the files someone sent. This process keeps the build's own settings unless told
// otherwise, so that what the service signs is verified with the build's own issuer key.
class ServiceIntroductionsEnv : public ContactsEnv {
 protected:
  explicit ServiceIntroductionsEnv(test_support::Pointing pointing = test_support::Pointing::ChildrenOnly)
      : served_(data_.path(), pointing) {}

  test_support::TestService& service() { return served_.service(); }

  // An introduction the service signed for `seat`, saved as a received file.
  std::filesystem::path received(const std::string& seat, const std::string& name) {
    auto text = service().introduction_text(seat);
    EXPECT_TRUE(text) << text.error().message();
    if (!text) return {};
    auto path = inbox_.path() / name;
    put(path, *text);
    return path;
  }
  // Introductions the service signs from now on expired an hour ago.
  void expire_new_introductions() {
    ASSERT_TRUE(service().control("/control/settings", json::Value{{"introduction_ttl_s", 60},
                                                                   {"introduction_issued_offset_s", -3600}}));
  }

  test_support::ServedDataFolder served_;
  test_support::TempDir inbox_;
};

}  // namespace contacts_test
