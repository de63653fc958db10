/*
 * Reads this process's own arguments and executable path from /proc/self, and starts other
 * programs with posix_spawn. The functions share no state. A spawned child is handed to a detached
 * thread that waits for it, so the caller returns as soon as the start has succeeded or failed.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/fs.h"

extern char** environ;

namespace platform {

std::vector<std::string> command_line() {
  std::vector<std::string> out;
  auto bytes = fs::read_file("/proc/self/cmdline");
  if (!bytes) return out;
  std::string current;
  // Each argument ends in a zero byte, so an empty one still counts: "a", zero, zero, "b", zero
  // gives "a", "" and "b".
  for (char c : *bytes) {
    if (c == '\0') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errno(ec.value());
  return path;
}

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into `words`, which must not change from here until the spawn returns.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Takes the path as it stands, without a search on PATH, and returns the error number itself.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::from_errno(rc);
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the finished child stays a zombie until this process ends; it ran all the same.
  }
  return {};
}

}  // namespace platform
