#pragma once

// The application's executable running one window as a child process on the test display, with its own data
// and lock folders. Development builds describe what the window shows in a JSON file (the window report:
// page, dpi, client size, and per control its id, visibility, enabling, text, rectangle and list rows); the
// tests read it to know where to click and what the window says.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/fs.h"
#include "support/closed_port.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace test_support {

class WindowProcess {
 public:
  WindowProcess(const std::string& exe, const std::vector<std::string>& args,
                std::map<std::string, std::string> env, const std::filesystem::path& data,
                const std::filesystem::path& runtime)
      : report_(data / "window-report.json"), log_(data / "window.log") {
    env["LOCALAPPDATA"] = data.string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    // A window pointed at no service of the test's reaches nothing: its update check and its calls are refused.
    for (const auto& [name, value] : no_service_.environment()) env.emplace(name, *value);
    env.emplace("SECURE_TOLLVANE_WINDOW_REPORT", report_.string());  // an empty value given turns it off
    std::map<std::string, std::optional<std::string>> changes(env.begin(), env.end());
    std::vector<std::string> env_strings = environment_with(changes), argv_strings{exe};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WindowProcess() { stop(); }
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  std::string log() const {
    auto t = platform::fs::read_file(log_);
    return t ? *t : std::string();
  }

  // The exit status once the process has ended within the time (-1: ended by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (exit_) return exit_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool running() { return started() && !wait_exit(std::chrono::milliseconds(0)); }
  void stop() {
    if (!started() || exit_) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }

  json::Value report() const {
    auto text = platform::fs::read_file(report_);
    if (!text) return json::Value();
    auto v = json::Value::parse(*text, nullptr, false);
    return v.is_discarded() ? json::Value() : v;
  }
  // Waits until the report satisfies the condition; returns it (null when the time ran out).
  json::Value wait_report(const std::function<bool(const json::Value&)>& ok, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      json::Value r = report();
      if (r.is_object() && ok(r)) return r;
      if (std::chrono::steady_clock::now() > deadline || !running()) return json::Value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static json::Value control(const json::Value& report, int id) {
    if (report.is_object())
      for (const auto& c : report["controls"])
        if (c["id"] == id) return c;
    return json::Value();
  }
  static std::string text_of(const json::Value& report, int id) {
    json::Value c = control(report, id);
    return c.is_object() ? c["text"].get<std::string>() : std::string();
  }

  // The window on the screen and a control's centre there.
  std::optional<XDisplay::Found> window(XDisplay& x, const std::string& title_part = "Secure Tollvane") {
    return x.wait_window(pid_, title_part, std::chrono::seconds(10));
  }
  // Clicks a control where the window shows it, as a person would with the mouse.
  bool click(XDisplay& x, int id, const std::string& title_part = "Secure Tollvane") {
    auto w = window(x, title_part);
    json::Value c = control(report(), id);
    if (!w || !c.is_object() || !c["visible"].get<bool>()) return false;
    const json::Value r = c["rect"];
    x.raise(w->id);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    x.click(w->x + (r[0].get<int>() + r[2].get<int>()) / 2, w->y + (r[1].get<int>() + r[3].get<int>()) / 2);
    return true;
  }

 private:
  ClosedPort no_service_;
  std::filesystem::path report_, log_;
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

}  // namespace test_support
