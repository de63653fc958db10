#pragma once

// One call-host process (tests/e2e/call_host.cpp) driven by a test: commands in, View changes out.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "platform/owned_thread.h"
#include "support/subprocess.h"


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
    process_ = std::make_unique<test_support::Process>(argv, env_changes, std::filesystem::path(),
                                                       test_support::Process::Output::Pipe,
                                                       test_support::Process::Input::Pipe);
    if (!process_->started()) return;
    // Reads to the end of the process's output: the process ending (or being killed) ends it.
    const int fd = process_->take_pipe();
    auto reader = platform::OwnedThread::start([this, fd](std::stop_token) {
      std::string pending;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) add(pending.substr(0, nl));
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
    if (!reader) {
      // Every wait then ends at once, and the transcript says why.
      ::close(fd);
      add("error no thread to read the host's output: " + reader.error().text());
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
      return;
    }
    reader_ = std::move(*reader);
  }

  ~HostProcess() {
    close_input();
    if (!wait_exit(std::chrono::seconds(20))) kill();
    reader_ = {};
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool running() { return process_ && process_->running(); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  void send(const std::string& line) {
    if (process_) (void)process_->write_input(line + "\n");
  }
  void close_input() {
    if (process_) process_->close_input();
  }
  void kill() {
    close_input();
    if (process_) process_->kill();
  }
  // Whether it has ended within the limit (or never started).
  bool wait_exit(std::chrono::milliseconds limit) { return !process_ || process_->wait_exit(limit).has_value(); }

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
    if (line.rfind("view ", 0) == 0) {
      if (auto view = json::parse(line.substr(5))) views_.push_back(*view);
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

  std::unique_ptr<test_support::Process> process_;
  platform::OwnedThread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::vector<std::string> lines_;
  std::vector<json::Value> views_;
};

}  // namespace e2e
