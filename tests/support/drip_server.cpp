/*
 * One thread multiplexes the listener and the client and upstream sockets through poll. Client
 * bytes are forwarded as they arrive, while upstream bytes collect in a buffer per connection,
 * from which one byte leaves per interval. The connections belong to that thread until the
 * destructor has joined it; the counters are atomic so that a test can read them meanwhile.
 */
#include "support/drip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace test_support {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

}  // namespace

DripServer::DripServer(std::chrono::milliseconds interval, std::optional<int> upstream_port)
    : interval_(interval), upstream_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // On failure port_ stays 0, which ready() reports, and the destructor closes whatever was
  // opened.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
  auto thread = platform::OwnedThread::start([this](std::stop_token stop) { serve(stop); });
  if (!thread) {
    port_ = 0;
    return;
  }
  thread_ = std::move(*thread);
}

DripServer::~DripServer() {
  // The join comes first because serve() uses the vector and the descriptors closed below.
  thread_.join();
  for (Connection& c : connections_) c.close();
  if (listener_ >= 0) ::close(listener_);
}

void DripServer::Connection::close() {
  if (client >= 0) ::close(client);
  if (upstream >= 0) ::close(upstream);
  client = upstream = -1;
}

void DripServer::take() {
  Connection c;
  c.client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c.client < 0) return;
  if (upstream_) {
    c.upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(*upstream_);
    // A failed connect keeps the client: it stays connected and receives nothing.
    if (c.upstream >= 0 && ::connect(c.upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(c.upstream);
      c.upstream = -1;
    }
  }
  c.next_drip = std::chrono::steady_clock::now() + interval_;
  connections_.push_back(std::move(c));
  ++accepted_;
  ++open_;
}

void DripServer::serve(const std::stop_token& stop) {
  char buffer[16384];
  while (!stop.stop_requested()) {
    // Slot 0 is the listener and connection i owns slots 2i+1 and 2i+2. A closed socket keeps its
    // slot as -1, which poll ignores, so the numbering holds.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const Connection& c : connections_) {
      fds.push_back({c.client, POLLIN, 0});
      // Upstream is read ahead only a little: the drip is what paces the exchange.
      fds.push_back({c.upstream, static_cast<short>(c.pending.size() < sizeof buffer ? POLLIN : 0), 0});
    }
    ::poll(fds.data(), fds.size(), 10);
    if (fds[0].revents & POLLIN) take();
    const auto now = std::chrono::steady_clock::now();
    // take() may just have appended a connection that has no slots yet. With one older connection
    // fds has 3 entries, so i = 1 fails 4 < 3 and the newcomer waits for the next round.
    for (std::size_t i = 0; i < connections_.size() && i * 2 + 2 < fds.size(); ++i) {
      Connection& c = connections_[i];
      if (c.client < 0) continue;
      if (fds[i * 2 + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(c.client, buffer, sizeof buffer);
        if (n <= 0) {
          c.close();
          --open_;
          continue;
        }
        if (c.upstream >= 0) (void)!::write(c.upstream, buffer, static_cast<std::size_t>(n));
      }
      if (c.upstream >= 0 && (fds[i * 2 + 2].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(c.upstream, buffer, sizeof buffer);
        if (n > 0) {
          c.pending.append(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(c.upstream);  // what it said is still dripped
          c.upstream = -1;
        }
      }
      if (!c.pending.empty() && now >= c.next_drip) {
        if (::send(c.client, c.pending.data(), 1, MSG_NOSIGNAL) == 1) {
          c.pending.erase(0, 1);
          ++dripped_;
        }
        // Counted from now rather than from the missed deadline, so a late round causes no burst
        // of bytes.
        c.next_drip = now + interval_;
      }
    }
  }
}

}  // namespace test_support
