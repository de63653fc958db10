/*
 * The constructor starts turnserver on loopback with its files in a temporary folder, then probes
 * it with stun_answers() until it replies or ten seconds pass. A started process is not enough for
 * ready_, as the port may open later. The folder is declared before the process, so the process is
 * destroyed first. only_loopback_interfaces() stands apart and just inspects the network
 * namespace.
 */
#include "support/stun_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace test_support {

// A failed listing counts as false, so a caller never takes an unknown network for an isolated
// one.
bool only_loopback_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool only = true;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    if ((i->ifa_flags & IFF_LOOPBACK) == 0) only = false;
  freeifaddrs(list);
  return only;
}

bool stun_answers(std::uint16_t port, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<std::uint8_t, 20> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // Bytes 8 to 19 get a fixed pattern, from 56 up to 133.
  for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
  // A wait of 200 ms becomes 200000 in the microseconds field.
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::array<std::uint8_t, 512> reply{};
  const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
  ::close(fd);
  // A time-out makes recv return -1, which the length test turns into false before the reply bytes
  // matter.
  return n >= 20 && reply[0] == 0x01 && reply[1] == 0x01;  // binding success response
}

StunServer::StunServer() {
  const std::string pidfile = (dir_ / "turnserver.pid").string();
  std::vector<std::string> argv = {"/usr/bin/turnserver", "--stun-only", "-n", "--no-cli",
                                   "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(kPort),
                                   "--relay-threads=1", "--no-tls", "--no-dtls", "--no-stdout-log",
                                   "--log-file=" + (dir_ / "turn.log").string(), "--pidfile=" + pidfile,
                                   "--userdb=" + (dir_ / "turndb").string()};
  server_ = std::make_unique<Process>(argv);
  // The zero step adds no pause between probes, because an unanswered one already waits its 200
  // ms.
  ready_ = server_->started() &&
           wait_until([] { return stun_answers(kPort, std::chrono::milliseconds(200)); }, std::chrono::seconds(10),
                      std::chrono::milliseconds(0));
}

}  // namespace test_support
