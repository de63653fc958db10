#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_service.h"

namespace test_support {

// A test with one empty profile (LOCALAPPDATA) served by a fresh test service, and the product's settings
// pointed at that service for the length of the test.
class ServiceFixture : public testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<TestService>(std::vector<std::filesystem::path>{profile_.path()});
    ASSERT_TRUE(service_->ready()) << "the test service did not start";
    profile_env_ = std::make_unique<EnvGuard>("LOCALAPPDATA", profile_.path().string());
    service_env_ = std::make_unique<ServiceEnvironment>(*service_);
  }
  void TearDown() override {
    service_env_.reset();
    profile_env_.reset();
    service_.reset();
  }

  TestService& service() { return *service_; }
  const std::filesystem::path& profile() const { return profile_.path(); }

 private:
  TempDir profile_;
  std::unique_ptr<TestService> service_;
  std::unique_ptr<EnvGuard> profile_env_;
  std::unique_ptr<ServiceEnvironment> service_env_;
};

}  // namespace test_support
