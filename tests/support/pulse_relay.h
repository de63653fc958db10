#pragma once

// Stands between this process's sound-server clients and a real server: every connection to the relay's socket
// is passed on to the server byte for byte, except that the first request to open a playback stream is held
// back while `before_playback_stream` runs on the relay's thread. A test can so change the server (remove the
// device) at the one moment between the client's look at the device and the server's answer to the opening.
// PULSE_SERVER points at the relay while it lives, and the clients made meanwhile use no shared memory: their
// audio travels inline on the socket, the only thing the relay passes on (file descriptors would be lost).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/owned_thread.h"
#include "support/temp_dir.h"

namespace test_support {

class PulseRelay {
 public:
  // `server_socket`: the path of the real server's socket.
  PulseRelay(std::string server_socket, std::function<void()> before_playback_stream);
  ~PulseRelay();
  PulseRelay(const PulseRelay&) = delete;
  PulseRelay& operator=(const PulseRelay&) = delete;

  bool ready() const { return ready_; }
  // Whether the held-back request has come and gone.
  bool held_one() const { return held_; }

 private:
  struct Pair {
    int client;
    int server;
    std::vector<std::uint8_t> pending;  // client bytes not yet passed on: an incomplete frame
  };

  static std::filesystem::path write_client_config(const std::filesystem::path& path);
  bool forward_frames(Pair& p);
  void run(const std::stop_token& stop);
  void accept_one();

  TempDir dir_;
  std::string path_ = (dir_.path() / "relay.sock").string();
  std::string server_socket_;
  std::function<void()> hook_;
  EnvGuard pulse_server_{"PULSE_SERVER", "unix:" + path_};
  std::filesystem::path client_config_ = write_client_config(dir_.path() / "client.conf");
  EnvGuard client_config_env_{"PULSE_CLIENTCONFIG", client_config_.string()};
  int listener_ = -1;
  bool ready_ = false;
  std::atomic<bool> held_{false};
  platform::OwnedThread thread_;
  std::vector<Pair> pairs_;
};

}  // namespace test_support
