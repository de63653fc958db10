#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/env.h"
#include "platform/fs.h"

extern char** environ;

namespace platform {

namespace {

ChildExit exit_of(int wstatus) {
  if (WIFEXITED(wstatus)) return ChildExit{true, WEXITSTATUS(wstatus)};
  return ChildExit{false, WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0};
}

Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    ChildStreams streams) {
  std::string path = program.string();
  std::vector<std::string> words;
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams != ChildStreams::Inherit) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (streams == ChildStreams::Null) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process reaches the child: no open file, lock or connection a toolkit left inheritable.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Signals this process ignores or blocks (a toolkit may block some) must not reach the child that way.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::from_errno(rc);
  return pid;
}

}  // namespace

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
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errno(ec.value());
  return p;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  auto runnable = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    return runnable(p) ? std::optional(p) : std::nullopt;
  }
  std::string dirs = platform::env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::filesystem::path p = std::filesystem::path(dir) / name;
      if (runnable(p)) return p;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         ChildStreams streams) {
  auto pid = spawn(program, args, streams);
  if (!pid) return pid.error();
  return ChildProcess(*pid);
}

Result<std::optional<ChildExit>> ChildProcess::poll() {
  if (pid_ <= 0) return Error(ErrorKind::InvalidInput, "No child process.");
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::from_errno(errno);
  if (r == 0) return std::optional<ChildExit>();
  pid_ = -1;
  return std::optional<ChildExit>(exit_of(wstatus));
}

Status ChildProcess::terminate() {
  if (pid_ <= 0) return Error(ErrorKind::InvalidInput, "No child process.");
  // A child that no longer exists is as stopped as it can be.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Error::from_errno(errno);
  return {};
}

Result<ChildExit> ChildProcess::wait() {
  if (pid_ <= 0) return Error(ErrorKind::InvalidInput, "No child process.");
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::from_errno(errno);
  pid_ = -1;
  return exit_of(wstatus);
}

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      ChildStreams streams) {
  auto pid = spawn(program, args, streams);
  if (!pid) return pid.error();
  release_child(*pid);
  return {};
}

namespace {

struct Released {
  std::mutex mutex;
  std::vector<pid_t> children;

  // Ended (reaped now) or no longer ours: either way nothing is left to wait for. The caller holds the mutex.
  void reap() {
    std::erase_if(children, [](pid_t p) {
      int status = 0;
      return ::waitpid(p, &status, WNOHANG) != 0;
    });
  }
};

Released& released() {
  static Released r;
  return r;
}

}  // namespace

void release_child(pid_t pid) {
  Released& r = released();
  std::lock_guard lock(r.mutex);
  r.reap();
  r.children.push_back(pid);
}

void reap_released_children() {
  Released& r = released();
  std::lock_guard lock(r.mutex);
  r.reap();
}

}  // namespace platform
