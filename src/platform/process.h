#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

// This process and the processes it starts. Programs are started without a shell (arguments are passed as
// they are) and inherit nothing of this process but their standard streams.
namespace platform {

// This process's arguments, the program name first, as the kernel holds them.
std::vector<std::string> command_line();

// The path of the running executable.
Result<std::filesystem::path> executable_path();

// Looks a program name up on PATH (a name with a slash is taken as a path); none when nothing executable is
// found.
std::optional<std::filesystem::path> find_program(std::string_view name);

enum class ChildStreams {
  Null,       // standard input, output and error on /dev/null
  Inherit,    // the child reads and writes where this process does
  NullInput,  // standard input on /dev/null; output and errors go where this process's go
};

// How a child ended: its exit status, or the signal that ended it.
struct ChildExit {
  bool exited = false;  // false: ended by a signal
  int status = 0;       // the exit status, or the signal number
  friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

// A started child that its owner watches. The owner must see it end (poll or wait) so nothing of it stays.
class ChildProcess {
 public:
  // program with `args` after it (argv[0] is the program itself).
  static Result<ChildProcess> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    ChildStreams streams);

  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  pid_t id() const { return pid_; }
  // Without waiting: how it ended, or none while it runs. Once it has ended, the child is gone.
  Result<std::optional<ChildExit>> poll();
  // Ends it at once; it cannot refuse. A child that is already gone counts as ended.
  Status terminate();
  // Waits until it has ended.
  Result<ChildExit> wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Starts a program that nobody waits for (handed to release_child). Succeeds once it has started.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      ChildStreams streams = ChildStreams::Null);

// Takes a started child that nobody waits for. No thread waits on it: the children handed over are reaped, without
// waiting, each time another one is handed over and whenever reap_released_children runs.
void release_child(pid_t pid);

// Reaps the released children that have ended, without waiting for the others. The windows call it from their
// timers, so a program they started and that has ended leaves no zombie behind.
void reap_released_children();

}  // namespace platform
