#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace x_session {

// A display of the test's own (Xvfb, the first free number, no window manager) that DISPLAY names while the
// session lives: what the test does with pointer, keyboard and windows cannot meet another test's.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int number_pipe[2];
    if (::pipe(number_pipe) != 0) return;
    std::string fd = std::to_string(number_pipe[1]);
    std::vector<std::string> words = {"/usr/bin/Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0",
                                      "1280x1024x24"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, number_pipe[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(number_pipe[1]);
    std::string number;
    // Xvfb writes the number once it accepts connections.
    pollfd p{number_pipe[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && ::poll(&p, 1, 30000) == 1 && ::read(number_pipe[0], &c, 1) == 1 && c != '\n')
      number.push_back(c);
    ::close(number_pipe[0]);
    if (pid_ > 0 && !number.empty()) display_ = ":" + number;
    if (!display_.empty()) guard_ = std::make_unique<test_support::EnvGuard>("DISPLAY", display_);
  }
  ~PrivateDisplay() {
    guard_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::unique_ptr<test_support::EnvGuard> guard_;
};

}  // namespace x_session
