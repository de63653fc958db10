#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

// Waits until the condition holds, checking it every `step`, for at most `limit` (generous: other tests share the
// machine); the last check decides.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
  bool timed_out = false;  // killed because it outlived its time
};

// This process's environment as NAME=VALUE texts, with the changes made (a nullopt value removes the variable).
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& env_changes) {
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
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  return env_strings;
}

// Runs a program to its end with the given arguments (argv[0] included) and environment changes
// (a nullopt value removes the variable), feeding `input` on standard input and collecting both outputs.
// A process still running after `limit` (two minutes unless given) is killed (status -1, `timed_out`), so a
// program that hangs fails its test instead of stalling it.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::optional<std::string>>& env_changes = {},
                                 const std::string& input = {},
                                 std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> env_strings = environment_with(env_changes);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  if (!input.empty()) {
    ssize_t ignored = ::write(in_pipe[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(in_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
      result.err += "\n[killed: still running after its time]\n";
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

// A program running beside the test: standard input from /dev/null, both outputs appended to one file (or
// dropped), the environment this process's with the changes made. Ended when dropped: SIGTERM, then SIGKILL.
class Process {
 public:
  // Where its standard output goes: the file (stderr too), or a pipe this object reads from (stderr stays the
  // test's own, so what the program reports shows in the test's log).
  enum class Output { File, Pipe };
  // Where its standard input comes from: /dev/null, or a pipe this object writes to.
  enum class Input { Null, Pipe };

  Process(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env_changes = {},
          const std::filesystem::path& output = {}, Output to = Output::File, Input from = Input::Null)
      : output_(output) {
    int pipe_fds[2] = {-1, -1}, input_fds[2] = {-1, -1};
    if (to == Output::Pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    if (from == Input::Pipe && ::pipe2(input_fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_strings = environment_with(env_changes), argv_copy = argv;
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (from == Input::Pipe) posix_spawn_file_actions_adddup2(&actions, input_fds[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (to == Output::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
      if (output.empty()) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      else posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (to == Output::Pipe) {
      ::close(pipe_fds[1]);
      if (started()) pipe_ = pipe_fds[0];
      else ::close(pipe_fds[0]);
    }
    if (from == Input::Pipe) {
      ::close(input_fds[0]);
      if (started()) input_ = input_fds[1];
      else ::close(input_fds[1]);
    }
  }
  ~Process() {
    close_input();
    stop();
    close_pipe();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Its exit status once it has ended within the limit (-1: ended by a signal); none while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!started() || exit_) return exit_;
    wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        limit, std::chrono::milliseconds(20));
    return exit_;
  }
  bool running() { return started() && !wait_exit(std::chrono::milliseconds(0)); }
  // SIGTERM, and SIGKILL when that did not end it in time.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(grace)) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
  }
  // One line of its standard output (Output::Pipe), without the newline; what came when the time ran out or the
  // output ended first.
  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pipe_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{pipe_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(pipe_, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }
  void close_pipe() {
    if (pipe_ >= 0) ::close(pipe_);
    pipe_ = -1;
  }
  // The reading end of its output pipe, which the caller then owns (-1 without one).
  int take_pipe() { return std::exchange(pipe_, -1); }
  // Writes to its standard input (Input::Pipe); false when it cannot take it.
  bool write_input(const std::string& text) {
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Ends it at once (SIGKILL).
  void kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  // What it wrote so far into its output file.
  std::string output() const {
    std::string text;
    if (output_.empty()) return text;
    if (FILE* f = std::fopen(output_.c_str(), "rb")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  int pipe_ = -1, input_ = -1;
  std::optional<int> exit_;
};

}  // namespace test_support
