#pragma once

// A loopback server that takes every connection and answers one byte per interval: what an upstream server on
// loopback says (a TLS service whose certificate the client trusts), dripped, or nothing at all without one.
// What the client sends goes upstream at once. A client talking to it stays inside its TLS and HTTP code for
// as long as the test wants.

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/owned_thread.h"

namespace test_support {

class DripServer {
 public:
  explicit DripServer(std::chrono::milliseconds interval, std::optional<int> upstream_port = std::nullopt);
  ~DripServer();
  DripServer(const DripServer&) = delete;
  DripServer& operator=(const DripServer&) = delete;

  bool ready() const { return port_ != 0; }
  // "127.0.0.1:<port>", as a release host or origin names it.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections taken so far, and those whose client has not hung up yet.
  int accepted() const { return accepted_; }
  int open() const { return open_; }
  // Bytes dripped to clients so far.
  long dripped() const { return dripped_; }

 private:
  struct Connection {
    int client = -1, upstream = -1;
    std::string pending;  // from upstream, not yet dripped
    std::chrono::steady_clock::time_point next_drip;
    void close();
  };

  void take();
  void serve(const std::stop_token& stop);

  std::chrono::milliseconds interval_;
  std::optional<int> upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<Connection> connections_;  // only the serving thread touches them until it has ended
  std::atomic<int> accepted_{0}, open_{0};
  std::atomic<long> dripped_{0};
  platform::OwnedThread thread_;
};

}  // namespace test_support
