#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

// Child processes: started without a shell (arguments are passed as they are), watched without blocking, and
// ended on request.
namespace platform::process {

// The running executable, as the system reports it.
Result<std::filesystem::path> self_path();

// Looks a program name up on PATH (a name with a slash is taken as a path); none when nothing executable is
// found.
std::optional<std::filesystem::path> find_program(std::string_view name);

enum class Streams {
  Inherit,  // the child writes where this process writes
  Null,     // standard input, output and error on /dev/null
};

// How a child ended: its exit status, or the signal that ended it.
struct Exit {
  bool exited = false;  // false: ended by a signal
  int status = 0;       // the exit status, or the signal number
  friend bool operator==(const Exit&, const Exit&) = default;
};

// A started child. Its owner must see it end (poll or wait) so nothing of it stays behind.
class Child {
 public:
  // program with `args` after it (argv[0] is the program itself).
  static Result<Child> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                             Streams streams);

  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  pid_t id() const { return pid_; }
  // Without waiting: how it ended, or none while it runs. Once it has ended, the child is gone.
  Result<std::optional<Exit>> poll();
  // Ends it at once; it cannot refuse. A child that is already gone counts as ended.
  Status terminate();
  // Waits until it has ended.
  Result<Exit> wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Starts a program and forgets it: nobody waits for it but a reaper thread.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      Streams streams);

}  // namespace platform::process
