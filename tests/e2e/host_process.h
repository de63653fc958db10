/*
 * Starts a child process with pipes on its standard input and output and lets a test wait for what
 * it prints. A reader thread splits the output into lines and stores them, with each parsed "view
 * " line also kept as JSON, under one mutex. The wait functions search everything stored so far
 * and sleep on a condition variable until a match, the end of output or the time limit. A test
 * sends lines, waits for answers, and leaves the destructor to close the input, reap the process
 * and join the reader.
 */
#pragma once

// One call-host process (tests/e2e/call_host.cpp) driven by a test: commands in, View changes out.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

extern char** environ;

namespace e2e {

// The environment of an installation's call host: the variables that name its data folder (`data_folder`; a
// nullopt value unsets one), the loopback ICE address and STUN server of the test namespace, the sound server and
// the calling service (`service`: what TestService::environment gives).
inline std::map<std::string, std::optional<std::string>> call_host_environment(
    const std::map<std::string, std::optional<std::string>>& data_folder, const std::string& pulse_server,
    const std::map<std::string, std::optional<std::string>>& service) {
  // Later entries win: a variable that `service` also names replaces the one set here, and a
  // nullopt travels on as a request to unset it.
  std::map<std::string, std::optional<std::string>> env = data_folder;
  env["SECURE_TOLLVANE_ICE_LOOPBACK"] = "1";
  env["SECURE_TOLLVANE_STUN_HOST_OVERRIDE"] = "127.0.0.1";
  env["PULSE_SERVER"] = pulse_server;
  for (const auto& [k, v] : service) env[k] = v;
  return env;
}

// The same for a data folder named by LOCALAPPDATA.
inline std::map<std::string, std::optional<std::string>> call_host_environment(
    const std::filesystem::path& data_folder, const std::string& pulse_server,
    const std::map<std::string, std::optional<std::string>>& service) {
  return call_host_environment({{"LOCALAPPDATA", data_folder.string()}}, pulse_server, service);
}

inline bool status_starts(const json::Value& v, const std::string& prefix) {
  return v["status"].is_string() && v["status"].get<std::string>().rfind(prefix, 0) == 0;
}

class HostProcess {
 public:
  // A nullopt value in `env_changes` removes the variable.
  HostProcess(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env_changes) {
    // A command to a process that has gone must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // Changes are merged into a map of the inherited environment, so each name reaches the child
    // once, whether it was replaced, added or removed.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_changes) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> env_strings, args = argv;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // These arrays point into the strings of `env_strings` and `args`, so neither vector may
    // change between here and the spawn.
    std::vector<char*> envp, argp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the child, and out of other processes started
    // later; a stray copy of a write end would hold back end of file. The duplicates made as
    // descriptors 0 and 1 stay open across the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // There is no PATH search, so argv[0] must be a path to the program.
    const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // After a failed start pid_ is -1, stdin_ stays -1 and no reader runs, so running() is false
    // and send() does nothing.
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // One read may carry several lines or part of one: "a\nb\npar" adds "a" and "b" and keeps
        // "par" until its rest arrives.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) add(pending.substr(0, nl));
      }
      ::close(fd);
      // Setting the flag under the lock keeps a waiter from missing it between its check and its
      // sleep.
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
  }

  ~HostProcess() {
    // Closing the input comes first, since end of file is the cue for a child that reads commands
    // to leave. The join comes last: the reader stops once the output is closed, and it uses the
    // mutex and vectors that are destroyed after this body.
    close_input();
    if (pid_ > 0 && !wait_exit(std::chrono::seconds(20))) kill();
    if (reader_.joinable()) reader_.join();
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // True from a successful start until wait_exit or kill has reaped the process; an exit alone
  // does not change it.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    if (stdin_ < 0) return;
    const std::string text = line + "\n";
    ssize_t ignored = ::write(stdin_, text.data(), text.size());
    (void)ignored;
  }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void kill() {
    close_input();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Forgetting the reaped id keeps the destructor from signalling a number the system may have
    // given to another process.
    pid_ = -1;
  }
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG returns at once while the child still runs, so this polls every 10 ms; a limit of
      // zero returns false without a look.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The first output line after word and a space, waiting up to `limit`.
  std::optional<std::string> wait_word(const std::string& word, std::chrono::milliseconds limit,
                                       const std::function<bool(const std::string&)>& accept = {}) {
    std::optional<std::string> found;
    wait_for(
        [&] {
          // The search starts at the oldest line, so a word printed before the call counts, and a
          // repeated word gives its first occurrence unless `accept` turns that one down.
          for (const auto& l : lines_) {
            if (l.rfind(word + " ", 0) == 0 || l == word) {
              // "id abc" gives "abc" and a bare "ready" gives an empty string; "ended" is no match
              // for "end", because the word must be followed by a space or nothing.
              std::string rest = l.size() > word.size() ? l.substr(word.size() + 1) : "";
              if (!accept || accept(rest)) {
                found = rest;
                return true;
              }
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // Waits for a View that satisfies `predicate`; its JSON when one came.
  std::optional<json::Value> wait_view(const std::function<bool(const json::Value&)>& predicate,
                                       std::chrono::milliseconds limit) {
    std::optional<json::Value> found;
    wait_for(
        [&] {
          // Earlier Views count too, so a state that was passed through quickly is still found.
          for (const auto& v : views_)
            if (predicate(v)) {
              found = v;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::optional<json::Value> wait_status(const std::string& status, std::chrono::milliseconds limit) {
    return wait_view([&](const json::Value& v) { return v["status"] == status; }, limit);
  }

  json::Value view() {
    std::lock_guard lock(mutex_);
    return views_.empty() ? json::Value::object() : views_.back();
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Repeats in a row are merged: A, A, B, A gives A, B, A. Each View needs a text status here.
    for (const auto& v : views_)
      if (out.empty() || out.back() != v["status"].get<std::string>()) out.push_back(v["status"]);
    return out;
  }
  std::string transcript() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    // A "view " line that does not parse stays in lines_, so transcript() still shows it.
    if (line.rfind("view ", 0) == 0) {
      try {
        views_.push_back(json::Value::parse(line.substr(5)));
      } catch (const std::exception&) {
      }
    }
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }

  // `condition` runs under the lock.
  void wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tried before closed_, so output that came just before the end is still
    // matched; after the end nobody waits out the limit.
    changed_.wait_for(lock, limit, [&] { return condition() || closed_; });
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::vector<std::string> lines_;
  std::vector<json::Value> views_;
};

}  // namespace e2e
