#pragma once

// An X display of the test's own (Xvfb, the first free number, no window manager) that DISPLAY names while it
// lives: what the test does with pointer, keyboard, windows and the clipboard cannot meet another test's, so
// window tests run in parallel.

#include <gtest/gtest.h>

#include <memory>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace test_support {

class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return guard_ != nullptr; }

 private:
  std::unique_ptr<Process> server_;
  std::unique_ptr<EnvGuard> guard_;
};

// For test programs whose code reaches the display itself (the clipboard): each test process (CTest runs one per
// test) gets a display of its own. Register with ::testing::AddGlobalTestEnvironment.
class PrivateDisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<PrivateDisplay> display_;
};

}  // namespace test_support
