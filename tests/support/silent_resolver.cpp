/*
 * The constructor reads the name servers, puts their addresses on loopback and binds a UDP and a
 * TCP socket to each. Any failure returns early with ready_ still false, and the destructor closes
 * whatever was opened. Queries pile up in the UDP sockets, where asked() sees them and forget()
 * drains them.
 */
#include "support/silent_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/subprocess.h"

namespace test_support {

SilentResolver::SilentResolver() {
  if (std::getenv("TOLLVANE_IN_NETNS") == nullptr) return;  // never on the machine's own network
  std::vector<std::string> servers;
  std::ifstream conf("/etc/resolv.conf");
  for (std::string line; std::getline(conf, line);) {
    std::istringstream words(line);
    std::string key, address;
    if (words >> key >> address && key == "nameserver") servers.push_back(address);
  }
  if (servers.empty()) servers.push_back("127.0.0.1");  // the resolver's own default
  for (const std::string& server : servers) {
    in_addr v4{};
    if (inet_pton(AF_INET, server.c_str(), &v4) != 1) return;  // an IPv6 server: not taken over here
    if ((ntohl(v4.s_addr) >> 24) != 127 &&
        run_process({"/bin/sh", "-c", "exec ip addr add \"$1\" dev lo", "sh", server + "/32"}).status != 0)
      return;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr = v4;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      // Stored before bind is tried, so that a failure below does not leak the descriptor.
      sockets_.push_back(fd);
      const int on = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
      if (type == SOCK_DGRAM) udp_.push_back(fd);
      else if (::listen(fd, 16) != 0) return;
    }
  }
  ready_ = true;
}

SilentResolver::~SilentResolver() {
  for (int fd : sockets_) ::close(fd);
}

// An empty datagram makes recv return 0 and still counts as drained; the -1 of an empty queue ends
// the loop.
void SilentResolver::forget() {
  char buffer[1500];
  for (int fd : udp_)
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

// Polls without reading, so the answer stays true until forget() is called. TCP connections are
// not looked at.
bool SilentResolver::asked() const {
  for (int fd : udp_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) return true;
  }
  return false;
}

}  // namespace test_support
