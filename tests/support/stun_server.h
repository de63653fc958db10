#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace test_support {

// True when every interface of this network namespace is loopback (scripts/netns-run.sh made it).
bool only_loopback_interfaces();

// Sends one STUN binding request to 127.0.0.1:port and waits up to `wait` for any answer.
bool stun_answers(std::uint16_t port, std::chrono::milliseconds wait);

// A STUN-only server (coturn) on 127.0.0.1:19302 for the life of the fixture.
class StunServer {
 public:
  static constexpr std::uint16_t kPort = 19302;

  StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  bool ready() const { return ready_; }
  // The URL the peer connections are configured with.
  static std::string url() { return "stun:127.0.0.1:" + std::to_string(kPort); }

 private:
  TempDir dir_;
  std::unique_ptr<Process> server_;
  bool ready_ = false;
};

}  // namespace test_support
