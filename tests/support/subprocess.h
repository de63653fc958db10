#pragma once

// Waiting for a condition and running programs beside a test: one way to wait, one process class.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Waits until the condition holds, checking it every `step`, for at most `limit` (generous: other tests share the
// machine); the last check decides.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
  bool timed_out = false;  // killed because it outlived its time
};

// Environment changes for a program: a nullopt value removes the variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment as NAME=VALUE texts, with the changes made.
std::vector<std::string> environment_with(const EnvChanges& env_changes);

// Runs a program to its end with the given arguments (argv[0] included) and environment changes, feeding `input`
// on standard input and collecting both outputs. A process still running after `limit` (two minutes unless given)
// is killed (status -1, `timed_out`), so a program that hangs fails its test instead of stalling it.
ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env_changes = {},
                          const std::string& input = {}, std::chrono::milliseconds limit = std::chrono::minutes(2));

// A program running beside the test: standard input from /dev/null (or a pipe), its outputs to a file, to a pipe
// or both to pipes; the environment this process's with the changes made. Ended when dropped: SIGTERM, then
// SIGKILL.
class Process {
 public:
  // Where its standard output goes: the file (stderr too); a pipe this object reads from (stderr stays the
  // test's own, so what the program reports shows in the test's log); or each of stdout and stderr to a pipe of
  // its own (take_pipe, take_error_pipe).
  enum class Output { File, Pipe, Pipes };
  // Where its standard input comes from: /dev/null, or a pipe this object writes to.
  enum class Input { Null, Pipe };

  Process(const std::vector<std::string>& argv, const EnvChanges& env_changes = {},
          const std::filesystem::path& output = {}, Output to = Output::File, Input from = Input::Null);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Its exit status once it has ended within the limit (-1: ended by a signal); none while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool running() { return started() && !wait_exit(std::chrono::milliseconds(0)); }
  // SIGTERM, and SIGKILL when that did not end it in time.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // One line of its standard output (Output::Pipe), without the newline; what came when the time ran out or the
  // output ended first.
  std::string read_line(std::chrono::milliseconds limit);
  void close_pipe();
  // The reading end of its output pipe, which the caller then owns (-1 without one).
  int take_pipe();
  // The reading end of its error pipe (Output::Pipes), which the caller then owns (-1 without one).
  int take_error_pipe();
  // Writes to its standard input (Input::Pipe); false when it cannot take it.
  bool write_input(const std::string& text);
  void close_input();
  // Ends it at once (SIGKILL).
  void kill();
  // What it wrote so far into its output file.
  std::string output() const;

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  int pipe_ = -1, error_pipe_ = -1, input_ = -1;
  std::optional<int> exit_;
};

}  // namespace test_support
