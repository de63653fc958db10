/*
 * One thread polls the listening socket and both ends of each client-server pair. Client bytes are
 * cut into frames so that a request to create a playback stream can be recognised, while server
 * bytes are copied unparsed. The hook runs on that same thread just before the first such request
 * is written, so all relaying stands still until it returns.
 */
#include "support/pulse_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "support/unix_socket.h"

namespace test_support {

namespace {

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // send may accept just part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into a false return instead of a SIGPIPE that would end the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::uint32_t be32(const std::uint8_t* p) {
  std::uint32_t v;
  // Copied rather than cast, because a frame can start at any offset in pending.
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

}  // namespace

PulseRelay::PulseRelay(std::string server_socket, std::function<void()> before_playback_stream)
    : server_socket_(std::move(server_socket)), hook_(std::move(before_playback_stream)) {
  listener_ = listen_unix(path_);
  if (listener_ < 0) return;
  auto thread = platform::OwnedThread::start([this](std::stop_token stop) { run(stop); });
  if (!thread) return;
  thread_ = std::move(*thread);
  ready_ = true;
}

PulseRelay::~PulseRelay() {
  // The thread must have ended before its sockets are closed.
  thread_.join();
  for (auto& p : pairs_) {
    ::close(p.client);
    ::close(p.server);
  }
  if (listener_ >= 0) ::close(listener_);
}

std::filesystem::path PulseRelay::write_client_config(const std::filesystem::path& path) {
  std::ofstream(path) << "autospawn = no\nenable-shm = no\nenable-memfd = no\n";
  return path;
}

// Passes on every complete frame of the client's bytes. A frame is a 20-byte descriptor (payload length,
// channel, offset, flags) and its payload; a control packet (channel all ones) starts with the command as a
// tagged 32-bit value ('L').
bool PulseRelay::forward_frames(Pair& p) {
  constexpr std::size_t kDescriptor = 20;
  constexpr std::uint32_t kControl = 0xFFFFFFFFu;
  constexpr std::uint32_t kCreatePlaybackStream = 3;
  std::size_t at = 0;
  while (p.pending.size() - at >= kDescriptor) {
    const std::uint8_t* d = p.pending.data() + at;
    std::size_t length = be32(d);
    // The rest of this frame has yet to arrive. With 50 bytes pending and a first payload of 10,
    // 30 bytes go out; if the next descriptor announces 8, it needs 28, so the remaining 20 stay.
    if (p.pending.size() - at < kDescriptor + length) break;
    const std::uint8_t* payload = d + kDescriptor;
    // Five bytes are the tag and its 32-bit value, so the length test guards both payload reads.
    if (!held_ && be32(d + 4) == kControl && length >= 5 && payload[0] == 'L' &&
        be32(payload + 1) == kCreatePlaybackStream) {
      hook_();
      // Set after the hook returns, so a true held_one() means the hook has finished; the frame
      // itself is written next.
      held_ = true;
    }
    if (!write_all(p.server, d, kDescriptor + length)) return false;
    at += kDescriptor + length;
  }
  // Erased once after the loop, since d points into this vector.
  p.pending.erase(p.pending.begin(), p.pending.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

void PulseRelay::run(const std::stop_token& stop) {
  std::uint8_t buffer[65536];
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (auto& p : pairs_) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    std::vector<bool> closed(pairs_.size(), false);
    for (std::size_t i = 0; i < closed.size(); ++i) {
      Pair& p = pairs_[i];
      const pollfd& from_client = fds[1 + 2 * i];
      const pollfd& from_server = fds[2 + 2 * i];
      if (from_client.revents != 0) {
        ssize_t n = ::recv(p.client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closed[i] = true;
        } else {
          p.pending.insert(p.pending.end(), buffer, buffer + n);
          closed[i] = !forward_frames(p);
        }
      }
      if (!closed[i] && from_server.revents != 0) {
        ssize_t n = ::recv(p.server, buffer, sizeof buffer, 0);
        closed[i] = n <= 0 || !write_all(p.client, buffer, static_cast<std::size_t>(n));
      }
    }
    // Walking backwards keeps the indexes still to be visited valid when a pair is erased.
    for (std::size_t i = closed.size(); i-- > 0;) {
      if (!closed[i]) continue;
      ::close(pairs_[i].client);
      ::close(pairs_[i].server);
      pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Accepting comes last because a new pair has no entries in this round's fds.
    if ((fds[0].revents & POLLIN) != 0) accept_one();
  }
}

void PulseRelay::accept_one() {
  int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // Each client gets a server connection of its own, and is dropped if that cannot be made.
  const int server = connect_unix(server_socket_);
  if (server < 0) {
    ::close(client);
    return;
  }
  pairs_.push_back({client, server, {}});
}

}  // namespace test_support
