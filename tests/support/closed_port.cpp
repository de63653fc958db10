/*
 * Keeps a bound socket open for the object's lifetime, and builds the override addresses from the
 * port number read back from it.
 */
#include "support/closed_port.h"

namespace test_support {

int bind_loopback_tcp(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, which makes bind pick a free one; getsockname then writes the
  // choice into addr.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

ClosedPort::ClosedPort() {
  fd_ = bind_loopback_tcp(port_);
  // Aborting here spares the accessors and the destructor a failed socket.
  if (fd_ < 0) std::abort();
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::map<std::string, std::optional<std::string>> ClosedPort::environment() const {
  return {{"SECURE_TOLLVANE_SERVICE_ORIGIN_OVERRIDE", origin()}, {"SECURE_TOLLVANE_RELEASE_HOST_OVERRIDE", host()}};
}

}  // namespace test_support
