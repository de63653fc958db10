#pragma once

// An X display of the test's own (Xvfb, the first free number, no window manager) that DISPLAY names while it
// lives: what the test does with pointer, keyboard, windows and the clipboard cannot meet another test's, so
// window tests run in parallel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace test_support {

class PrivateDisplay {
 public:
  PrivateDisplay() {
    // Xvfb writes the number on this pipe once it accepts connections; only the writing end reaches it.
    int number_pipe[2];
    if (::pipe2(number_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(number_pipe[1], F_SETFD, 0);
    // -noreset: the server would reset whenever its last client leaves and refuse a client meanwhile.
    server_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd",
                                                                 std::to_string(number_pipe[1]), "-nolisten", "tcp",
                                                                 "-noreset", "-screen", "0", "1280x1024x24"});
    ::close(number_pipe[1]);
    std::string number;
    pollfd p{number_pipe[0], POLLIN, 0};
    char c = 0;
    while (server_->started() && ::poll(&p, 1, 30000) == 1 && ::read(number_pipe[0], &c, 1) == 1 && c != '\n')
      number.push_back(c);
    ::close(number_pipe[0]);
    if (!number.empty()) guard_ = std::make_unique<EnvGuard>("DISPLAY", ":" + number);
  }
  ~PrivateDisplay() { guard_.reset(); }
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
  void SetUp() override {
    display_ = std::make_unique<PrivateDisplay>();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<PrivateDisplay> display_;
};

}  // namespace test_support
