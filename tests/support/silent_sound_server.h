#pragma once

// A sound server that takes every connection and never says a word, with PULSE_SERVER pointing at it while
// it lives: whatever waits for an answer of the server must give up on its own.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "support/temp_dir.h"

namespace test_support {

class SilentSoundServer {
 public:
  SilentSoundServer() : path_((dir_.path() / "silent.sock").string()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener_ < 0 || path_.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      return;
    ready_ = true;
    acceptor_ = std::thread([this] {
      pollfd p{listener_, POLLIN, 0};
      while (!stop_) {
        if (::poll(&p, 1, 20) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        clients_.push_back(client);  // held open, never read, never answered
      }
    });
  }
  ~SilentSoundServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (int c : clients_) ::close(c);
    if (listener_ >= 0) ::close(listener_);
  }
  SilentSoundServer(const SilentSoundServer&) = delete;
  SilentSoundServer& operator=(const SilentSoundServer&) = delete;

  bool ready() const { return ready_; }
  // Connections taken so far.
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

 private:
  TempDir dir_;
  std::string path_;
  EnvGuard server_{"PULSE_SERVER", "unix:" + path_};
  int listener_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
};

}  // namespace test_support
