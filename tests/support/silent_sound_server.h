#pragma once

// A sound server that takes every connection and never says a word, with PULSE_SERVER pointing at it while
// it lives: whatever waits for an answer of the server must give up on its own.

#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/owned_thread.h"
#include "support/temp_dir.h"

namespace test_support {

class SilentSoundServer {
 public:
  SilentSoundServer();
  ~SilentSoundServer();
  SilentSoundServer(const SilentSoundServer&) = delete;
  SilentSoundServer& operator=(const SilentSoundServer&) = delete;

  bool ready() const { return ready_; }
  // Connections taken so far.
  std::size_t connections();

 private:
  void accept_all(const std::stop_token& stop);

  TempDir dir_;
  std::string path_;
  EnvGuard server_{"PULSE_SERVER", "unix:" + path_};
  int listener_ = -1;
  bool ready_ = false;
  platform::OwnedThread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
};

}  // namespace test_support
