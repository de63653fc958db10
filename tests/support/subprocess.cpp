/*
 * Process spawns a program with its standard streams on pipes, a file or /dev/null, and owns the
 * pid and the parent's pipe ends. run_process() builds on it: feed the input, close it, read both
 * outputs to their ends, then reap the child, all under one deadline. Exits are collected through
 * wait_exit(), which keeps the status in exit_ because a child can be reaped only once.
 * Descriptors are -1 when not held, which lets close_fd() and the take functions run in any order.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include "support/files.h"

extern char** environ;

namespace test_support {

// The condition is tested once more after the deadline, so a limit of zero still gives one try;
// wait_exit() with no time left relies on this.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// Splits at the first '=', so A=b=c keeps b=c as its value. A change without a value removes the
// name, and one with a value replaces or adds it.
std::vector<std::string> environment_with(const EnvChanges& env_changes) {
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

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads both pipes to their ends, or until the deadline; false when the time ran out first.
bool collect(int out_fd, int err_fd, std::string& out, std::string& err,
             std::chrono::steady_clock::time_point deadline) {
  // poll skips negative descriptors, so a pipe that close_fd() has set to -1 drops out while the
  // other is still read.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  bool in_time = true;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      in_time = false;
      break;
    }
    // Capped at a second, which also keeps a very long limit within int.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // End of file arrives here as 0, once all holders of the write end have closed it.
      if (n <= 0) {
        close_fd(fds[i].fd);
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) close_fd(f.fd);
  return in_time;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env_changes,
                          const std::string& input, std::chrono::milliseconds limit) {
  // Taken before the spawn, so starting, writing, reading and exiting share the limit: pipes that
  // end after 4800 ms of 5000 leave 200 ms for the exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessResult result;
  Process child(argv, env_changes, {}, Process::Output::Pipes, Process::Input::Pipe);
  if (!child.started()) return result;
  if (!input.empty()) (void)child.write_input(input);
  // Without this a child that reads its input to the end would never finish, and collect() would
  // run into the deadline.
  child.close_input();
  // The take functions hand the descriptors over; collect() closes them, and the child's
  // destructor then finds -1.
  const bool in_time = collect(child.take_pipe(), child.take_error_pipe(), result.out, result.err, deadline);
  std::optional<int> status;
  if (in_time) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    status = child.wait_exit(std::max(left, std::chrono::milliseconds(0)));
  }
  // Reached when the pipes stayed open too long, and also when they closed but the process lived
  // on.
  if (!status) {
    result.timed_out = true;
    child.kill();
    result.err += "\n[killed: still running after its time]\n";
    return result;
  }
  result.status = *status;
  return result;
}

Process::Process(const std::vector<std::string>& argv, const EnvChanges& env_changes,
                 const std::filesystem::path& output, Output to, Input from)
    : output_(output) {
  int out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1}, input_fds[2] = {-1, -1};
  const bool out_pipe = to != Output::File, err_pipe = to == Output::Pipes;
  auto close_all = [&] {
    for (int* fds : {out_fds, err_fds, input_fds}) close_fd(fds[0]), close_fd(fds[1]);
  };
  // Close-on-exec keeps the pipes' original descriptors out of the child; the dup2 copies on 0, 1
  // and 2 do stay open. A child that kept the write end of its own input would never see it end.
  if ((out_pipe && ::pipe2(out_fds, O_CLOEXEC) != 0) || (err_pipe && ::pipe2(err_fds, O_CLOEXEC) != 0) ||
      (from == Input::Pipe && ::pipe2(input_fds, O_CLOEXEC) != 0)) {
    close_all();
    return;
  }
  // posix_spawn wants mutable char pointers, hence the copies. The pointers taken below stay valid
  // because neither vector changes afterwards.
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
  // With stdout piped but not stderr, no action touches descriptor 2 and the child keeps this
  // process's stderr.
  if (out_pipe) {
    posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
    if (err_pipe) posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
  } else {
    if (output.empty()) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added, so descriptor 1 is already open here and both streams
    // go to the same place.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // There is no PATH search, so the first argument must be a path to the program.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent's ends move into the members and leave -1 behind, so close_all() shuts only the
  // child's ends. If the parent kept the output's write end, reading would never reach end of
  // file.
  if (started()) {
    pipe_ = std::exchange(out_fds[0], -1);
    error_pipe_ = std::exchange(err_fds[0], -1);
    input_ = std::exchange(input_fds[1], -1);
  }
  close_all();
}

// Input goes first, so a child waiting on it sees the end; stop() then makes sure it is ended and
// reaped before the output pipes close.
Process::~Process() {
  close_input();
  stop();
  close_pipe();
  close_fd(error_pipe_);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  if (!started() || exit_) return exit_;
  wait_until(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Death by a signal has no exit code and is stored as -1.
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      limit, std::chrono::milliseconds(20));
  return exit_;
}

void Process::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // SIGKILL follows only if the child outlasts the grace period.
  if (!wait_exit(grace)) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
}

// Reads byte by byte so that nothing past the newline is lost to a later reader of the pipe. The
// newline is dropped, and at end of file or time-out the part read so far is returned, so an empty
// string may also mean that no line came.
std::string Process::read_line(std::chrono::milliseconds limit) {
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

void Process::close_pipe() { close_fd(pipe_); }
int Process::take_pipe() { return std::exchange(pipe_, -1); }
int Process::take_error_pipe() { return std::exchange(error_pipe_, -1); }

// False when the input is closed or the pipe took only part of the text.
bool Process::write_input(const std::string& text) {
  return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void Process::close_input() { close_fd(input_); }

void Process::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  wait_exit(std::chrono::seconds(10));
}

// Gives an empty string both when no file was named and when it cannot be read.
std::string Process::output() const { return output_.empty() ? std::string() : read_file(output_).value_or(""); }

}  // namespace test_support
