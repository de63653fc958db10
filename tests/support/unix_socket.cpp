/*
 * Opens Unix stream sockets in one shared way: socket_at makes the address and the descriptor, and
 * its callers pass in the step that differs, bind with listen or connect.
 */
#include "support/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace test_support {

namespace {

std::optional<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108 bytes, 107 characters pass and 108 are
  // refused.
  if (path.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// A new socket on which `step` succeeded, or -1.
template <class Step>
int socket_at(const std::string& path, Step step) {
  const auto address = address_of(path);
  if (!address) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!step(fd, reinterpret_cast<const sockaddr*>(&*address), static_cast<socklen_t>(sizeof *address))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int listen_unix(const std::string& path) {
  // bind fails when something already exists at the path, and nothing here removes it, so that
  // case gives -1.
  return socket_at(path, [](int fd, const sockaddr* a, socklen_t n) {
    return ::bind(fd, a, n) == 0 && ::listen(fd, 16) == 0;
  });
}

int connect_unix(const std::string& path) {
  return socket_at(path, [](int fd, const sockaddr* a, socklen_t n) { return ::connect(fd, a, n) == 0; });
}

}  // namespace test_support
