#pragma once

// A loopback TCP port that is bound for the life of the object and never listened on: a connection to it is
// refused at once, and no other program can take the port meanwhile. Tests point a service address they need
// to be unreachable here rather than at a fixed port or a built-in address, where something may be listening.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace test_support {

// A TCP socket bound to a port of 127.0.0.1 that the kernel picks, and that port; the socket is -1 when that failed.
int bind_loopback_tcp(int& port);

class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", as a release host.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "https://" + host(); }

  // The calling service and the release host of a development build, both pointed here.
  std::map<std::string, std::optional<std::string>> environment() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace test_support
