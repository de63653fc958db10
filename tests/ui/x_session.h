#pragma once

// Driving real windows on a display as a person does: xdotool for the pointer and the keyboard (XTest),
// tests/ui/x_input for what xdotool cannot (an XDND drop, a window manager's close request), and the
// executable itself as a child process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "private_display.h"
#include "support/subprocess.h"


namespace x_session {

using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

// Waits for a condition, checking it every 50 ms, for at most `limit`.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

inline test_support::ProcessResult xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return test_support::run_process(args);
}

// The visible top-level windows whose title matches the regular expression (of one process when pid > 0).
inline std::vector<std::string> windows(const std::string& title_regex, pid_t pid = 0) {
  std::vector<std::string> args = {"search", "--onlyvisible"};
  if (pid > 0) args.insert(args.end(), {"--pid", std::to_string(pid)});
  args.insert(args.end(), {"--name", title_regex});
  auto r = xdotool(args);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < r.out.size()) {
    auto end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    if (end > start) out.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

inline std::string wait_window(const std::string& title_regex, pid_t pid = 0) {
  std::string found;
  wait_for([&] {
    auto w = windows(title_regex, pid);
    if (w.empty()) return false;
    found = w.front();
    return true;
  });
  return found;
}

inline void focus(const std::string& window) {
  xdotool({"windowraise", window});
  xdotool({"windowfocus", "--sync", window});
}

// A left click at a point of the window's client area.
inline void click(const std::string& window, int x, int y) {
  focus(window);
  xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
  xdotool({"click", "1"});
}

inline void key(const std::string& window, const std::string& keys) {
  focus(window);
  xdotool({"key", "--clearmodifiers", keys});
}

inline void type(const std::string& window, const std::string& text) {
  focus(window);
  xdotool({"type", "--delay", "15", text});
}

inline int x_input(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TOLLVANE_X_INPUT_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv).status;
}

// A program running on the display, its output in a file; killed when dropped unless it has ended.
class Program {
 public:
  Program(const std::vector<std::string>& args, const Env& changes, const std::filesystem::path& output) {
    std::vector<std::string> env_strings = test_support::environment_with(changes), argv_copy = args;
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv_copy) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // Its exit status once it has ended within the limit; -1 when it ended by a signal, none while it runs.
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::optional<int> status;
    wait_for(
        [&] {
          int w = 0;
          if (::waitpid(pid_, &w, WNOHANG) != pid_) return false;
          exited_ = true;
          status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
          return true;
        },
        limit);
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace x_session
